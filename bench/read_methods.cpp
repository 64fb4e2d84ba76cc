// Ways of reading a large page-cached file and computing its CRC-32, timed
// side by side: which CRC library, read() into a reused block or mmap, with
// or without posix_fadvise, one thread or two on two halves of the file.
// The numbers chose how vesk_crc reads. bench/run --read-methods builds it:
//   g++ -O2 -std=c++17 bench/read_methods.cpp -o read_methods -lz -ldeflate -lisal -pthread
//   ./read_methods FILE
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <isa-l/crc.h>
#include <libdeflate.h>
#include <zlib.h>

namespace {

using Crc = std::function<std::uint32_t(std::uint32_t, const unsigned char*, std::size_t)>;

struct Library {
  const char* name;
  Crc crc;
};

const Library kLibraries[] = {
    {"zlib", [](std::uint32_t c, const unsigned char* p, std::size_t n) {
       return static_cast<std::uint32_t>(crc32(c, p, static_cast<uInt>(n)));
     }},
    {"libdeflate", [](std::uint32_t c, const unsigned char* p, std::size_t n) {
       return libdeflate_crc32(c, p, n);
     }},
    {"isa-l", [](std::uint32_t c, const unsigned char* p, std::size_t n) {
       return crc32_gzip_refl(c, p, n);
     }},
};

class Fd {
 public:
  explicit Fd(const char* path) : fd_(open(path, O_RDONLY | O_CLOEXEC)) {}
  ~Fd() { if (fd_ >= 0) close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  off_t size() const { struct stat st {}; fstat(fd_, &st); return st.st_size; }
 private:
  int fd_;
};

// CRC of [offset, end) read in blocks into one reused buffer.
std::uint32_t by_read(int fd, off_t offset, off_t end, std::size_t block, const Crc& crc) {
  std::vector<unsigned char> buffer(block);
  std::uint32_t value = 0;
  while (offset < end) {
    const ssize_t got = pread(fd, buffer.data(), std::min<off_t>(block, end - offset), offset);
    if (got <= 0) break;
    value = crc(value, buffer.data(), static_cast<std::size_t>(got));
    offset += got;
  }
  return value;
}

std::uint32_t by_mmap(int fd, off_t size, std::size_t window, bool populate, const Crc& crc) {
  std::uint32_t value = 0;
  for (off_t offset = 0; offset < size; offset += static_cast<off_t>(window)) {
    const std::size_t length = static_cast<std::size_t>(std::min<off_t>(window, size - offset));
    void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED | (populate ? MAP_POPULATE : 0), fd, offset);
    if (map == MAP_FAILED) return 0;
    value = crc(value, static_cast<const unsigned char*>(map), length);
    munmap(map, length);
  }
  return value;
}

double best_of(int runs, const std::function<std::uint32_t()>& job, std::uint32_t& value) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    value = job();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void report(const std::string& what, const std::function<std::uint32_t()>& job) {
  std::uint32_t value = 0;
  const double seconds = best_of(5, job, value);
  std::printf("%-48s %8.3f s  %08X\n", what.c_str(), seconds, value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  const Fd file(argv[1]);
  if (file.get() < 0) {
    std::perror(argv[1]);
    return 1;
  }
  const off_t size = file.size();
  const int fd = file.get();
  constexpr std::size_t kBlock = 131072;
  std::printf("%s: %lld MiB, best of 5 runs\n", argv[1], static_cast<long long>(size >> 20));

  std::vector<unsigned char> whole(static_cast<std::size_t>(size));
  pread(fd, whole.data(), whole.size(), 0);
  for (const auto& lib : kLibraries) {
    report(std::string("in memory, one call: ") + lib.name,
           [&] { return lib.crc(0, whole.data(), whole.size()); });
  }
  whole = std::vector<unsigned char>();

  report("read() only, 128 KiB blocks, no CRC", [&] {
    std::vector<unsigned char> buffer(kBlock);
    for (off_t at = 0; pread(fd, buffer.data(), kBlock, at) > 0; at += kBlock) {}
    return 0u;
  });
  for (const auto& lib : kLibraries) {
    report(std::string("read() 128 KiB + ") + lib.name, [&] { return by_read(fd, 0, size, kBlock, lib.crc); });
  }
  report("read() 128 KiB + fadvise(SEQUENTIAL) + libdeflate", [&] {
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return by_read(fd, 0, size, kBlock, kLibraries[1].crc);
  });
  report("read() 1 MiB + libdeflate", [&] { return by_read(fd, 0, size, 1 << 20, kLibraries[1].crc); });
  for (const std::size_t window : {kBlock, std::size_t{1} << 20, std::size_t{8} << 20}) {
    for (const bool populate : {false, true}) {
      report("mmap " + std::to_string(window >> 10) + " KiB windows" + (populate ? " populated" : "") +
                 " + libdeflate",
             [&] { return by_mmap(fd, size, window, populate, kLibraries[1].crc); });
    }
  }
  for (const auto* lib : {&kLibraries[1], &kLibraries[2]}) {
    report(std::string("two threads, two halves, combined: ") + lib->name, [&] {
      const off_t half = size / 2;
      std::uint32_t second = 0;
      std::thread helper([&] { second = by_read(fd, half, size, kBlock, lib->crc); });
      const std::uint32_t first = by_read(fd, 0, half, kBlock, lib->crc);
      helper.join();
      return static_cast<std::uint32_t>(crc32_combine(first, second, size - half));
    });
  }
  return 0;
}
