// The package appended to the launcher executable: the one definition of its
// layout, shared by the launcher (reader) and vesk-pack (writer).
//
// Layout, all integers 32-bit little-endian signed:
//   PackageStart              entry data, back to back, in table order
//   PackageStart + tocOffset  the table of contents: TocEntry records
//   file size - 20            the PackageTrailer
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vesk {

inline constexpr std::array<unsigned char, 8> kPackageMagic = {
    'K', 'R', 'O', 0x0C, 0x0B, 0x0A, 0x0B, 0x0D};
inline constexpr std::size_t kTrailerSize = 20;
// entryLength, dataOffset, storedLength, uncompressedLength, flag, kind.
inline constexpr std::size_t kTocFixedSize = 18;

// Entry kinds.
inline constexpr char kKindBinary = 'b';
inline constexpr char kKindModule = 'm';
inline constexpr char kKindModuleAlt = 'M';
inline constexpr char kKindArchive = 'z';
inline constexpr char kKindScript = 's';

// Only this flag value means "one zlib stream"; every other value is stored.
inline constexpr std::uint8_t kFlagZlib = 1;
inline constexpr std::uint8_t kFlagStored = 0;

struct PackageTrailer {
  std::array<unsigned char, 8> magic{};
  std::int32_t packageLength = 0;
  std::int32_t tocOffset = 0;
  std::int32_t tocLength = 0;
};

// One record of the table of contents, decoded.
struct TocEntry {
  std::int32_t entryLength = 0;
  std::int32_t dataOffset = 0;
  std::int32_t storedLength = 0;
  std::int32_t uncompressedLength = 0;
  std::uint8_t compressionFlag = 0;
  char kind = 0;
  std::string name;

  bool IsCompressed() const { return compressionFlag == kFlagZlib; }
};

using TableOfContents = std::vector<unsigned char>;

std::int32_t DecodeInt32(const unsigned char* p);
void EncodeInt32(std::int32_t value, unsigned char* out);

PackageTrailer DecodeTrailer(const unsigned char* bytes);  // kTrailerSize bytes
std::array<unsigned char, kTrailerSize> EncodeTrailer(const PackageTrailer& t);
bool HasPackageMagic(const PackageTrailer& t);

// Appends one record, entryLength = 18 + name length + 1 (entry.entryLength
// is ignored and recomputed).
void AppendTocEntry(TableOfContents& toc, const TocEntry& entry);

enum class WalkResult { Complete, Malformed };

// The one table walk every pass uses: visits records in table order by their
// entryLength. A record is well formed when entryLength covers the fixed fields
// and a NUL-terminated name and the record ends inside the table; the first
// record that is not stops the walk with Malformed. The visitor returns false
// to stop early (the walk then reports Complete).
WalkResult WalkTable(const TableOfContents& toc,
                     const std::function<bool(const TocEntry&)>& visit);

}  // namespace vesk
