// Files for the unit tests (test_files.h).
#include "test_files.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace vesk::testing {

// Makes byte vectors for the tests and moves them to and from disk, in binary so that no byte is
// translated.
Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes RandomBytes(std::size_t size, unsigned seed) {
  // The size is part of the seed, so a shorter result is not simply the start of a longer one.
  std::mt19937 generator(seed * 7919u + static_cast<unsigned>(size));
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; i += 4) {
    const std::uint32_t word = generator();
    // Each word gives four bytes, lowest first; with size 5 the second word gives one.
    for (std::size_t j = i; j < std::min(size, i + 4); ++j)
      bytes[j] = static_cast<unsigned char>(word >> (8 * (j - i)));
  }
  return bytes;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vesk-unit-XXXXXX").string();
  // mkdtemp writes the final name over the X's in `pattern`, which is then kept.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code does not throw, as a destructor must not.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace vesk::testing
