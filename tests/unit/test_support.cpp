#include "test_support.h"

#include <stdlib.h>
#include <zlib.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vesk::testing {

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vesk-unit-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string CaseName(std::string_view what) {
  std::string name;
  for (const char c : what) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

Bytes Deflate(const Bytes& content) {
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
  entry.entryLength = static_cast<std::int32_t>(kTocFixedSize + name.size() + 1);
  return entry;
}

}  // namespace vesk::testing
