// Building a package from a list of entries: the writer's side of the layout
// defined in common/package_format.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

// One line of a manifest (its syntax: package_format.h).
struct ManifestEntry {
  char kind = 0;
  bool compress = false;          // METHOD "zlib": deflated at level 9, flag 1
  std::uint8_t storedFlag = 0;    // METHOD a number: stored as is with this flag
  std::string name;
  std::string source;             // path of the file holding the content
};

// Parses a manifest's text. On a bad line returns nothing and sets `error`
// ("LINE: reason").
std::optional<std::vector<ManifestEntry>> ParseManifest(const std::string& text,
                                                        std::string& error);

// One entry's content, ready to pack.
struct PackInput {
  ManifestEntry entry;
  std::vector<unsigned char> content;
};

// The package bytes (entry data, table of contents, trailer) to append to a
// launcher: the entries in order, then the check values of all of them as
// the table's last record. Returns nothing and sets `error` when an entry
// cannot be compressed or the package would not fit the format's 32-bit fields.
std::optional<std::vector<unsigned char>> BuildPackage(const std::vector<PackInput>& inputs,
                                                       std::string& error);

}  // namespace vesk
