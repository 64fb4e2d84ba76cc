/*
 * Turns manifest text into a list of entries, and entries with their content into the bytes of a
 * package. The two steps are separate: the caller loads each entry's source between ParseManifest
 * and BuildPackage, and nothing here opens a file. Parsing stops at the first bad line. Building
 * collects entry data, table records and check values side by side, then joins data, table and
 * trailer once their sizes are known. Failures come back as an empty optional with a message in
 * error.
 */
#include "package_writer.h"

#include <zlib.h>

#include <limits>
#include <sstream>

#include "package_format.h"

namespace vesk {
namespace {

// The largest value the signed 32-bit offsets and lengths can hold. Sizes are compared with it as
// 64-bit numbers before they are narrowed.
constexpr std::int64_t kMostBytes = std::numeric_limits<std::int32_t>::max();

// Empty fields are kept, so a separator at the end of a line yields an empty last field, and the
// caller can tell a missing field from an empty one.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find(kManifestSeparator, start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// "zlib", or a decimal compressionFlag value for a stored entry ("1" makes
// a deliberately raw entry that claims to be a zlib stream, for tests).
bool ParseMethod(const std::string& method, ManifestEntry& entry, std::string& reason) {
  if (method == kManifestMethodZlib) {
    entry.compress = true;
    return true;
  }
  // The length and digit tests come first so that std::stoi can neither throw nor overflow. "999"
  // passes them and is refused by the range test; "007" is accepted as 7.
  if (method.empty() || method.size() > 3 ||
      method.find_first_not_of("0123456789") != std::string::npos || std::stoi(method) > 255) {
    reason = "method must be \"zlib\" or a flag value from 0 to 255, not \"" + method + "\"";
    return false;
  }
  entry.storedFlag = static_cast<std::uint8_t>(std::stoi(method));
  return true;
}

std::optional<ManifestEntry> ParseLine(const std::string& line, std::string& reason) {
  const std::vector<std::string> fields = SplitTabs(line);
  // A separator inside a name or path makes a fifth field, so such a line is refused rather than
  // cut short.
  if (fields.size() != 4) {
    reason = "expected KIND<tab>METHOD<tab>NAME<tab>SOURCE";
    return std::nullopt;
  }
  ManifestEntry entry;
  if (fields[0].size() != 1) {
    reason = "kind must be one character, not \"" + fields[0] + "\"";
    return std::nullopt;
  }
  entry.kind = fields[0][0];
  // BuildPackage appends this record itself, so one from a manifest would be a second.
  if (entry.kind == kKindCheckValues) {
    reason = std::string("kind ") + kKindCheckValues +
             " is the check values, which vesk-pack writes itself";
    return std::nullopt;
  }
  if (!ParseMethod(fields[1], entry, reason)) return std::nullopt;
  entry.name = fields[2];
  // std::getline keeps NUL bytes, so one in the manifest text gets as far as this test.
  if (entry.name.empty() || entry.name.find('\0') != std::string::npos) {
    reason = "the name must be non-empty and hold no NUL byte";
    return std::nullopt;
  }
  entry.source = fields[3];
  if (entry.source.empty()) {
    reason = "no source file";
    return std::nullopt;
  }
  return entry;
}

std::optional<std::vector<unsigned char>> Deflate(const std::vector<unsigned char>& content) {
  uLongf size = compressBound(static_cast<uLong>(content.size()));
  std::vector<unsigned char> out(size);
  if (compress2(out.data(), &size, content.data(), static_cast<uLong>(content.size()),
                Z_BEST_COMPRESSION) != Z_OK)
    return std::nullopt;
  out.resize(size);
  return out;
}

}  // namespace

std::optional<std::vector<ManifestEntry>> ParseManifest(const std::string& text,
                                                        std::string& error) {
  std::vector<ManifestEntry> entries;
  std::istringstream lines(text);
  std::string line;
  // The number also advances over skipped lines, so errors match the file: a bad line after two
  // comments is reported as 3. Text without entries gives an empty list, not an error.
  for (int number = 1; std::getline(lines, line); ++number) {
    if (line.empty() || line[0] == kManifestComment) continue;
    std::string reason;
    std::optional<ManifestEntry> entry = ParseLine(line, reason);
    if (!entry) {
      error = std::to_string(number) + ": " + reason;
      return std::nullopt;
    }
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::optional<std::vector<unsigned char>> BuildPackage(const std::vector<PackInput>& inputs,
                                                       std::string& error) {
  std::vector<unsigned char> data;
  TableOfContents table;
  std::vector<std::uint32_t> checkValues;
  // Fills in the offset and stored length and adds the record and its bytes together; the caller
  // sets the other fields. The offset is taken before the bytes go in: stored sizes of 10 and 5
  // give offsets 0 and 10. The limit is tested before either buffer changes.
  const auto append = [&](const TocEntry& fields, const std::vector<unsigned char>& stored) {
    if (static_cast<std::int64_t>(data.size() + stored.size()) > kMostBytes) {
      error = fields.name + ": the package would pass the format's 2 GiB limit";
      return false;
    }
    TocEntry entry = fields;
    entry.dataOffset = static_cast<std::int32_t>(data.size());
    entry.storedLength = static_cast<std::int32_t>(stored.size());
    AppendTocEntry(table, entry);
    data.insert(data.end(), stored.begin(), stored.end());
    return true;
  };
  for (const PackInput& input : inputs) {
    const ManifestEntry& m = input.entry;
    std::optional<std::vector<unsigned char>> stored =
        m.compress ? Deflate(input.content) : input.content;
    if (!stored) {
      error = m.name + ": cannot be compressed";
      return std::nullopt;
    }
    // Tested apart from the stored size, because content that compresses well may fit while its
    // uncompressedLength would not.
    if (static_cast<std::int64_t>(input.content.size()) > kMostBytes) {
      error = m.name + ": the package would pass the format's 2 GiB limit";
      return std::nullopt;
    }
    TocEntry entry;
    entry.uncompressedLength = static_cast<std::int32_t>(input.content.size());
    entry.compressionFlag = m.compress ? kFlagZlib : m.storedFlag;
    entry.kind = m.kind;
    entry.name = m.name;
    if (!append(entry, *stored)) return std::nullopt;
    // Taken over the original content, not the stored bytes. Kinds without a check value leave no
    // gap in the list, so its positions follow only the entries for which HasCheckValue holds.
    if (HasCheckValue(m.kind))
      checkValues.push_back(Crc32(0, input.content.data(), input.content.size()));
  }
  // The launcher checks every entry's content against these before it
  // writes, loads or runs it.
  const std::vector<unsigned char> checks = EncodeCheckValues(checkValues);
  // Appended after the loop, when the list is complete; this record has no check value of its own.
  TocEntry checkEntry;
  checkEntry.uncompressedLength = static_cast<std::int32_t>(checks.size());
  checkEntry.compressionFlag = kFlagStored;
  checkEntry.kind = kKindCheckValues;
  checkEntry.name = kCheckValuesName;
  if (!append(checkEntry, checks)) return std::nullopt;

  // append limits only the data, so the table and trailer are counted here. Passing this test also
  // makes the narrowing of tocOffset and tocLength below lossless, as neither exceeds the total.
  const std::int64_t packageLength =
      static_cast<std::int64_t>(data.size() + table.size() + kTrailerSize);
  if (packageLength > kMostBytes) {
    error = "the package would pass the format's 2 GiB limit";
    return std::nullopt;
  }
  PackageTrailer trailer;
  trailer.magic = kPackageMagic;
  trailer.packageLength = static_cast<std::int32_t>(packageLength);
  // Counted from the package's first byte, not the launcher's: 100 bytes of data and a 40-byte
  // table give tocOffset 100, tocLength 40 and packageLength 140 + kTrailerSize.
  trailer.tocOffset = static_cast<std::int32_t>(data.size());
  trailer.tocLength = static_cast<std::int32_t>(table.size());
  const auto trailerBytes = EncodeTrailer(trailer);

  // Reuses the data buffer instead of copying it. The trailer must be filled in before this, since
  // it needs data.size().
  std::vector<unsigned char> package = std::move(data);
  package.insert(package.end(), table.begin(), table.end());
  package.insert(package.end(), trailerBytes.begin(), trailerBytes.end());
  return package;
}

}  // namespace vesk
