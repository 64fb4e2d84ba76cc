// Files for the unit tests: bytes, a temporary directory, whole files
// written and read. The launcher's tests and the CRC engine's share them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::testing {

using Bytes = std::vector<unsigned char>;

Bytes ToBytes(std::string_view text);
// `size` bytes that look random, the same for the same size and seed.
Bytes RandomBytes(std::size_t size, unsigned seed);

// A fresh directory, removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  // The path as the launcher keeps directories: ending with "/".
  std::string WithSlash() const { return path_.string() + "/"; }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& path, const Bytes& bytes);
Bytes ReadFile(const std::filesystem::path& path);

}  // namespace vesk::testing
