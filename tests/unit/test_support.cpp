// Small helpers shared by the launcher's unit tests (test_support.h).
#include "test_support.h"

#include <zlib.h>

#include <cctype>
#include <stdexcept>

namespace vesk::testing {

std::string CaseName(std::string_view what) {
  std::string name;
  // The cast keeps bytes above 127 from reaching std::isalnum as negative values, which is
  // undefined behaviour. Different descriptions can end up as one name: "a-b" and "a b" both give
  // "a_b".
  for (const char c : what) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

Bytes Deflate(const Bytes& content) {
  // On the way in, size is the room in out; compress then overwrites it with the length it wrote,
  // which the resize below relies on.
  uLongf size = compressBound(static_cast<uLong>(content.size()));
  Bytes out(size);
  if (compress(out.data(), &size, content.data(), static_cast<uLong>(content.size())) != Z_OK)
    throw std::runtime_error("compress failed");
  out.resize(size);
  return out;
}

TocEntry MakeEntry(char kind, const std::string& name, std::int32_t dataOffset,
                   std::int32_t storedLength, std::int32_t uncompressedLength,
                   std::uint8_t flag) {
  TocEntry entry;
  entry.kind = kind;
  entry.name = name;
  entry.dataOffset = dataOffset;
  entry.storedLength = storedLength;
  entry.uncompressedLength = uncompressedLength;
  entry.compressionFlag = flag;
  // Counts the fixed part, the name and one byte more, so the name "ab" gives kTocFixedSize + 3.
  entry.entryLength = static_cast<std::int32_t>(kTocFixedSize + name.size() + 1);
  return entry;
}

}  // namespace vesk::testing
