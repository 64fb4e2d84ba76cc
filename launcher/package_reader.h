// Finding the package at the end of the launcher's own file and loading its
// table of contents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "package_format.h"
#include "self_file.h"

namespace vesk {

struct LoadedPackage {
  SelfFile file;  // stays open for the whole run
  std::int64_t packageStart = 0;
  PackageTrailer trailer;
  TableOfContents table;
};

// Opens `selfPath`, checks the trailer and reads the table of contents.
// Nothing after a message has been reported.
std::optional<LoadedPackage> LoadPackage(const std::string& selfPath, const Reporter& report);
// The CRC-32 of the content of each entry that has one (HasCheckValue), in
// table order, from the package's check-values entry. Nothing after a message: no such entry, one
// that does not match the table, or a malformed table.
std::optional<std::vector<std::uint32_t>> ReadCheckValues(const TableOfContents& table,
                                                          SelfFile& file, std::int64_t packageStart,
                                                          const Reporter& report);

// Checks every entry the interpreter reads from the package where it lies
// (every kind but the binary entries, which are checked as they are
// written) against its value in `checkValues` (as ReadCheckValues gives
// them). False after a message: a damaged or unreadable entry.
bool CheckEntriesReadInPlace(const TableOfContents& table,
                             const std::vector<std::uint32_t>& checkValues, SelfFile& file,
                             std::int64_t packageStart, const Reporter& report);

// The same over a file already open.
std::optional<LoadedPackage> LoadPackage(SelfFile file, const Reporter& report);

}  // namespace vesk
