// The package layout's functions (package_format.h): its integers, trailer
// and table records encoded and decoded, the table walk, the check values.
#include "package_format.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>

namespace vesk {

// Converts between the package's bytes and its structures, and judges lengths before they are
// relied on. The integer pair fixes the byte order that the trailer, the table records and the
// check values share. The table walk validates each record before handing it to a visitor, and the
// search for a kind is one such visitor.
bool IsPlausibleInflatedLength(std::int32_t storedLength, std::int32_t uncompressedLength) {
  // The product is taken in 64 bits because it can exceed 32. A stored length of 10 allows up to
  // 10 * 1032 + 1024 = 11344 bytes.
  return storedLength >= 0 && uncompressedLength >= 0 &&
         uncompressedLength <= kMostContentBytes &&
         uncompressedLength <= std::int64_t{storedLength} * kMostInflationRatio + 1024;
}

std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t size) {
  return libdeflate_crc32(crc, data, size);
}

std::vector<unsigned char> EncodeCheckValues(const std::vector<std::uint32_t>& crcs) {
  std::vector<unsigned char> content(crcs.size() * kCheckValueSize);
  for (std::size_t i = 0; i < crcs.size(); ++i)
    EncodeInt32(static_cast<std::int32_t>(crcs[i]), content.data() + i * kCheckValueSize);
  return content;
}

std::optional<std::vector<std::uint32_t>> DecodeCheckValues(const std::vector<unsigned char>& content) {
  // Empty content passes and gives an empty list, which differs from nullopt.
  if (content.size() % kCheckValueSize != 0) return std::nullopt;
  std::vector<std::uint32_t> crcs(content.size() / kCheckValueSize);
  for (std::size_t i = 0; i < crcs.size(); ++i)
    crcs[i] = static_cast<std::uint32_t>(DecodeInt32(content.data() + i * kCheckValueSize));
  return crcs;
}

std::int32_t DecodeInt32(const unsigned char* p) {
  // Each byte is widened to unsigned before its shift, so a high bit in p[3] never shifts into a
  // signed int. Bytes FE FF FF FF give -2.
  const std::uint32_t u = static_cast<std::uint32_t>(p[0]) |
                          (static_cast<std::uint32_t>(p[1]) << 8) |
                          (static_cast<std::uint32_t>(p[2]) << 16) |
                          (static_cast<std::uint32_t>(p[3]) << 24);
  return static_cast<std::int32_t>(u);
}

void EncodeInt32(std::int32_t value, unsigned char* out) {
  const auto u = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(u >> (8 * i));
}

PackageTrailer DecodeTrailer(const unsigned char* bytes) {
  PackageTrailer t;
  std::copy(bytes, bytes + t.magic.size(), t.magic.begin());
  t.packageLength = DecodeInt32(bytes + kMagicSize);
  t.tocOffset = DecodeInt32(bytes + kMagicSize + 4);
  t.tocLength = DecodeInt32(bytes + kMagicSize + 8);
  return t;
}

std::array<unsigned char, kTrailerSize> EncodeTrailer(const PackageTrailer& t) {
  std::array<unsigned char, kTrailerSize> out{};
  std::copy(t.magic.begin(), t.magic.end(), out.begin());
  EncodeInt32(t.packageLength, out.data() + kMagicSize);
  EncodeInt32(t.tocOffset, out.data() + kMagicSize + 4);
  EncodeInt32(t.tocLength, out.data() + kMagicSize + 8);
  return out;
}

bool HasPackageMagic(const PackageTrailer& t) { return t.magic == kPackageMagic; }

void AppendTocEntry(TableOfContents& toc, const TocEntry& entry) {
  // The length counts the NUL: a name of 3 bytes makes a record of 18 + 3 + 1 = 22.
  const std::size_t length = kTocFixedSize + entry.name.size() + 1;
  const std::size_t at = toc.size();
  toc.resize(at + length, 0);
  // Taken only after the resize, which may move the table's storage.
  unsigned char* p = toc.data() + at;
  EncodeInt32(static_cast<std::int32_t>(length), p);
  EncodeInt32(entry.dataOffset, p + 4);
  EncodeInt32(entry.storedLength, p + 8);
  EncodeInt32(entry.uncompressedLength, p + 12);
  p[16] = entry.compressionFlag;
  p[17] = static_cast<unsigned char>(entry.kind);
  std::memcpy(p + kTocFixedSize, entry.name.data(), entry.name.size());
  // The terminating NUL is already there from resize.
}

WalkResult WalkTable(const TableOfContents& toc,
                     const std::function<bool(const TocEntry&)>& visit) {
  std::size_t pos = 0;
  while (pos < toc.size()) {
    const std::size_t left = toc.size() - pos;
    // Must come before the decoding below, which reads fixed fields that a shorter remainder would
    // not hold.
    if (left < kTocFixedSize) return WalkResult::Malformed;
    const unsigned char* p = toc.data() + pos;
    const std::int32_t length = DecodeInt32(p);
    // A negative length is rejected before the casts, which would turn it into a huge size. The
    // minimum of 19 also guarantees that the walk advances.
    if (length <= 0 || static_cast<std::size_t>(length) > left ||
        static_cast<std::size_t>(length) < kTocFixedSize + 1)
      return WalkResult::Malformed;
    const unsigned char* nameStart = p + kTocFixedSize;
    const unsigned char* recordEnd = p + length;
    // The search stops at recordEnd, so a name without a NUL cannot run into the next record.
    // Bytes after the first NUL are ignored.
    const unsigned char* nul = std::find(nameStart, recordEnd, 0);
    if (nul == recordEnd) return WalkResult::Malformed;

    TocEntry entry;
    entry.entryLength = length;
    entry.dataOffset = DecodeInt32(p + 4);
    entry.storedLength = DecodeInt32(p + 8);
    entry.uncompressedLength = DecodeInt32(p + 12);
    entry.compressionFlag = p[16];
    entry.kind = static_cast<char>(p[17]);
    entry.name.assign(reinterpret_cast<const char*>(nameStart),
                      static_cast<std::size_t>(nul - nameStart));
    // Records after an early stop stay unchecked, so Complete does not vouch for them.
    if (!visit(entry)) return WalkResult::Complete;
    pos += static_cast<std::size_t>(length);
  }
  return WalkResult::Complete;
}

bool HasEntryOfKind(const TableOfContents& toc, char kind) {
  bool found = false;
  WalkTable(toc, [&](const TocEntry& entry) {
    // Overwritten on each visit; stopping at the first match is what preserves a true result.
    found = entry.kind == kind;
    return !found;
  });
  return found;
}

}  // namespace vesk
