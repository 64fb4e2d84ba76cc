// Finding the package at the end of the launcher's own file and loading its
// table of contents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace vesk
