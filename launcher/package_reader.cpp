/*
 * Loads the package from the end of an open file and checks its contents against stored CRC
 * values. Control runs backwards through the file: the trailer at the very end gives the package's
 * length, the length gives its start, and the start plus the trailer's offset gives the table of
 * contents. The two check passes then walk that table with the same HasCheckValue test, so the
 * position of a value in the list is what ties it to its entry. ReadCheckValues must therefore run
 * first, on the same table that CheckEntriesReadInPlace is given.
 */
#include "package_reader.h"

#include <new>

#include "entry_reader.h"
#include <utility>

namespace vesk {
namespace {

// The trailer's numbers must describe a package that lies inside the file,
// with its table between the package start and the trailer: the walks rely
// on a table read in full from the package.
bool DescribesPackageInside(const PackageTrailer& trailer, std::int64_t fileSize) {
  const std::int64_t packageLength = trailer.packageLength;
  if (packageLength < static_cast<std::int64_t>(kTrailerSize) || packageLength > fileSize)
    return false;
  if (trailer.tocOffset < 0 || trailer.tocLength < 0 || trailer.tocLength > kMostTableBytes)
    return false;
  // Added in 64 bits, since two large 32-bit values could overflow. With packageLength 1000 and
  // tocOffset 900, a tocLength of 80 ends at 980 and just fits before the 20-byte trailer; 81 is
  // refused.
  const std::int64_t tableEnd = std::int64_t{trailer.tocOffset} + trailer.tocLength;
  return tableEnd <= packageLength - static_cast<std::int64_t>(kTrailerSize);
}

}  // namespace

std::optional<LoadedPackage> LoadPackage(const std::string& selfPath, const Reporter& report) {
  std::optional<SelfFile> file = SelfFile::Open(selfPath);
  if (!file) {
    report("Cannot open self: ");
    report(selfPath);
    return std::nullopt;
  }
  return LoadPackage(std::move(*file), report);
}

std::optional<LoadedPackage> LoadPackage(SelfFile file, const Reporter& report) {
  const std::int64_t size = file.Size();
  // The size is tested first, so the seek never gets a negative offset.
  if (size < static_cast<std::int64_t>(kTrailerSize) ||
      !file.Seek(size - static_cast<std::int64_t>(kTrailerSize))) {
    report("Archive appears to be invalid");
    return std::nullopt;
  }

  unsigned char trailerBytes[kTrailerSize];
  if (!file.ReadExact(trailerBytes, sizeof trailerBytes)) {
    report("Archive appears to be invalid");
    return std::nullopt;
  }
  const PackageTrailer trailer = DecodeTrailer(trailerBytes);
  if (!HasPackageMagic(trailer)) {
    report("Archive has bad magic - quiting!");
    return std::nullopt;
  }
  if (!DescribesPackageInside(trailer, size)) {
    report("Archive appears to be invalid");
    return std::nullopt;
  }

  // Cannot be negative, as packageLength is at most the file size: a file of 5000 bytes with a
  // package of 1000 starts it at 4000.
  const std::int64_t packageStart = size - trailer.packageLength;
  TableOfContents table;
  try {
    table.resize(static_cast<std::size_t>(trailer.tocLength));
  } catch (const std::bad_alloc&) {
    report("Could not allocate buffer for TableOfContents\n");
    return std::nullopt;
  }
  if (!file.Seek(packageStart + trailer.tocOffset) ||
      !file.ReadExact(table.data(), table.size())) {
    report("Archive appears to be invalid");
    return std::nullopt;
  }

  LoadedPackage package{std::move(file), packageStart, trailer, std::move(table)};
  return package;
}

std::optional<std::vector<std::uint32_t>> ReadCheckValues(const TableOfContents& table,
                                                          SelfFile& file, std::int64_t packageStart,
                                                          const Reporter& report) {
  std::int64_t checked = 0;
  std::optional<TocEntry> checks;
  const WalkResult walk = WalkTable(table, [&](const TocEntry& entry) {
    if (HasCheckValue(entry.kind)) ++checked;
    // The first such entry wins, but the walk goes on because the count needs the whole table.
    if (entry.kind == kKindCheckValues && !checks) checks = entry;
    return true;
  });
  if (walk == WalkResult::Malformed) {
    report("Cannot read Table of Contents.\n");
    return std::nullopt;
  }
  if (!checks) {
    report("The package carries no check values\n");
    return std::nullopt;
  }
  // Its length is known from the table before anything is read.
  const bool lengthFits = checks->storedLength == checked * std::int64_t{kCheckValueSize} &&
                          !checks->IsCompressed();
  std::optional<EntryContent> content;
  if (lengthFits) content = ReadEntry(*checks, file, packageStart, report);
  if (!content) {
    report("The package's check values do not match its table\n");
    return std::nullopt;
  }
  return DecodeCheckValues(*content);
}

bool CheckEntriesReadInPlace(const TableOfContents& table,
                             const std::vector<std::uint32_t>& checkValues, SelfFile& file,
                             std::int64_t packageStart, const Reporter& report) {
  std::size_t index = 0;
  bool sound = true;
  const WalkResult walk = WalkTable(table, [&](const TocEntry& entry) {
    if (!HasCheckValue(entry.kind)) return true;
    // The index moves on for binary entries too, before they are skipped; otherwise every later
    // entry would be compared with its neighbour's value.
    const std::uint32_t expected = checkValues.at(index++);
    if (entry.kind == kKindBinary) return true;
    const std::optional<std::uint32_t> crc = ContentCrc(entry, file, packageStart, report);
    if (crc && *crc != expected) ReportDamagedEntry(entry, report);
    // An unreadable entry counts as a failure too. Returning false ends the walk as Complete, so
    // the result has to be carried out in this variable.
    sound = crc && *crc == expected;
    return sound;
  });
  // Tested separately because the entries before a malformed record may all have matched, leaving
  // the flag true.
  if (walk == WalkResult::Malformed) {
    report("Cannot read Table of Contents.\n");
    return false;
  }
  return sound;
}

}  // namespace vesk
