// vesk-pack: appends a package to a copy of a launcher executable.
//
//   vesk-pack [--align BYTES] LAUNCHER OUTPUT MANIFEST...
//
// Each manifest line is KIND<tab>METHOD<tab>NAME<tab>SOURCE (see
// package_format.h); entries go into the table in the order of the manifests
// and their lines. The output is the same bytes for the same inputs, is
// written beside OUTPUT under a temporary name and then renamed into place,
// and is executable.
//
// --align pads the copy of the launcher with zero bytes up to a multiple of
// BYTES, so that the package, and with it the first entry's data, starts on
// that boundary: a stored entry that starts on a page boundary (the
// interpreter library, copied out at every start) is read from whole pages.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "file_writing.h"
#include "package_writer.h"

namespace {

std::optional<std::vector<unsigned char>> ReadFile(const std::string& path) {
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(path, ignored)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

int Fail(const std::string& message) {
  std::cerr << "vesk-pack: " << message << "\n";
  return 1;
}

int Usage() {
  std::cerr << "usage: vesk-pack [--align BYTES] LAUNCHER OUTPUT MANIFEST...\n"
               "  manifest lines: KIND<tab>METHOD<tab>NAME<tab>SOURCE,\n"
               "  METHOD \"zlib\" (compressed) or a decimal flag (stored as is)\n";
  return 2;
}

// A boundary from 1 to 1 MiB; nothing for any other word.
std::optional<std::size_t> ParseAlignment(const std::string& word) {
  if (word.empty() || word.size() > 7 || word.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const std::size_t value = std::stoul(word);
  if (value < 1 || value > (1u << 20)) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  std::size_t alignment = 1;
  if (argc > 1 && std::string(argv[1]) == "--align") {
    const std::optional<std::size_t> parsed = argc > 2 ? ParseAlignment(argv[2]) : std::nullopt;
    if (!parsed) return Usage();
    alignment = *parsed;
    first = 3;
  }
  if (argc - first < 3) return Usage();
  const std::string launcherPath = argv[first];
  const std::string output = argv[first + 1];

  std::vector<vesk::PackInput> inputs;
  for (int i = first + 2; i < argc; ++i) {
    const std::string manifestPath = argv[i];
    const std::optional<std::vector<unsigned char>> text = ReadFile(manifestPath);
    if (!text) return Fail("cannot read manifest " + manifestPath);
    std::string error;
    const auto entries = vesk::ParseManifest(std::string(text->begin(), text->end()), error);
    if (!entries) return Fail(manifestPath + ":" + error);
    for (const vesk::ManifestEntry& entry : *entries) {
      std::optional<std::vector<unsigned char>> content = ReadFile(entry.source);
      if (!content) return Fail("cannot read " + entry.source + " (entry " + entry.name + ")");
      inputs.push_back({entry, std::move(*content)});
    }
  }

  std::optional<std::vector<unsigned char>> launcher = ReadFile(launcherPath);
  if (!launcher) return Fail("cannot read launcher " + launcherPath);
  launcher->resize((launcher->size() + alignment - 1) / alignment * alignment, 0);
  std::string error;
  const std::optional<std::vector<unsigned char>> package = vesk::BuildPackage(inputs, error);
  if (!package) return Fail(error);
  if (!vesk::ReplaceFileAtomically(output, *launcher, *package, error)) return Fail(error);
  return 0;
}
