// The package appended to the launcher executable: the one definition of its
// layout, shared by the launcher (reader) and vesk-pack (writer).
//
// Layout, all integers 32-bit little-endian signed:
//   PackageStart              entry data, back to back, in table order
//   PackageStart + tocOffset  the table of contents: TocEntry records
//   file size - 20            the PackageTrailer
//
// The build's Python tools and the tests write the same letters, sizes and
// manifest lines through tools/package_format.py, and CMake through
// vesk_manifest_line (cmake/VeskPackage.cmake); a runtime test holds the
// Python definition to this one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

inline constexpr std::size_t kMagicSize = 8;
inline constexpr std::array<unsigned char, kMagicSize> kPackageMagic = {
    'K', 'R', 'O', 0x0C, 0x0B, 0x0A, 0x0B, 0x0D};
inline constexpr std::size_t kTrailerSize = 20;
// entryLength, dataOffset, storedLength, uncompressedLength, flag, kind.
inline constexpr std::size_t kTocFixedSize = 18;
// A module entry's data: the bytecode magic and a timestamp (4 bytes each),
// then the code.
inline constexpr std::size_t kModuleHeaderSize = 8;
// A script entry's content: program text closed by this byte, which both
// lengths count; the launcher runs the text up to it.
inline constexpr char kScriptEnd = '\0';

// Entry kinds.
inline constexpr char kKindBinary = 'b';
inline constexpr char kKindModule = 'm';
inline constexpr char kKindModuleAlt = 'M';
inline constexpr char kKindArchive = 'z';
inline constexpr char kKindScript = 's';
// The check values of the entries: the CRC-32 of each one's content (after
// inflation), 4 bytes little-endian each, for every entry but this one, in
// table order. The package writer adds it; a reader that does not know the
// kind passes over it, so the layout stays what it was.
inline constexpr char kKindCheckValues = 'c';
inline constexpr const char* kCheckValuesName = "crc32";
inline constexpr std::size_t kCheckValueSize = 4;

// Whether an entry of `kind` has a value among the check values: every kind
// but the check values themselves.
inline constexpr bool HasCheckValue(char kind) { return kind != kKindCheckValues; }

// Only this flag value means "one zlib stream"; every other value is stored.
inline constexpr std::uint8_t kFlagZlib = 1;
inline constexpr std::uint8_t kFlagStored = 0;

// vesk-pack's manifest, one entry a line: KIND<tab>METHOD<tab>NAME<tab>SOURCE.
// METHOD is "zlib" (deflated, flag kFlagZlib) or the decimal flag of an entry
// stored as it is; SOURCE is the file holding the content. Empty lines and
// lines starting with "#" are passed over.
inline constexpr char kManifestSeparator = '\t';
inline constexpr char kManifestComment = '#';
inline constexpr const char* kManifestMethodZlib = "zlib";

// Limits a reader holds every length to before it takes memory: far above
// anything a package of this tool carries, far below what would hurt.
inline constexpr std::int64_t kMostTableBytes = std::int64_t{4} << 20;
inline constexpr std::int64_t kMostContentBytes = std::int64_t{256} << 20;
// No zlib stream inflates to more than this many times its length.
inline constexpr std::int64_t kMostInflationRatio = 1032;

struct PackageTrailer {
  std::array<unsigned char, kMagicSize> magic{};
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

// Whether a zlib stream of `storedLength` bytes may inflate to
// `uncompressedLength` bytes, within the limit for content held in memory.
bool IsPlausibleInflatedLength(std::int32_t storedLength, std::int32_t uncompressedLength);

// The CRC-32 (the one zlib computes) of `size` bytes, continuing `crc`:
// the check values' function, computed with the SIMD CRC.
std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t size);

// The check-values entry's content for these CRCs, and back; nothing when
// the content is no whole number of values.
std::vector<unsigned char> EncodeCheckValues(const std::vector<std::uint32_t>& crcs);
std::optional<std::vector<std::uint32_t>> DecodeCheckValues(const std::vector<unsigned char>& content);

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

// Whether a well-formed record of `kind` comes before the table's end or its
// first malformed record.
bool HasEntryOfKind(const TableOfContents& toc, char kind);

}  // namespace vesk
