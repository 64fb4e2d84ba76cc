// Ways of reading a large page-cached file and computing its CRC-32, timed
// side by side: which CRC library, read() into a reused block or mmap, with
// or without posix_fadvise, one thread or two on two halves of the file;
// and two threads taking the file's next piece in turn as vesk_crc's pool
// does, read in blocks or mapped in populated windows of several sizes,
// each way's processor time (user + system, which other work on a busy
// machine disturbs less than the wall clock), wall time and peak resident
// set. The numbers chose how vesk_crc reads. bench/run --read-methods builds it:
//   g++ -O2 -std=c++17 bench/read_methods.cpp -o read_methods -lz -ldeflate -lisal -pthread
//   ./read_methods FILE
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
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

// ---- two threads taking pieces in turn, as vesk_crc's pool ----

// Processor time of the whole process so far (every thread), in seconds.
double processor_seconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The process's peak resident set, in KiB (VmHWM), and its reset: mapped
// file pages count while they are mapped.
long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// CRC of [offset, offset + length) of fd: read in 128 KiB blocks (window
// 0) or from one populated mapping of it.
bool crc_piece(int fd, off_t offset, std::size_t length, bool mapped, std::vector<unsigned char>& block,
               std::uint32_t& crc) {
  crc = 0;
  if (!mapped) {
    for (std::size_t at = 0; at < length;) {
      const ssize_t got = pread(fd, block.data(), std::min(block.size(), length - at),
                                offset + static_cast<off_t>(at));
      if (got <= 0) return false;
      crc = libdeflate_crc32(crc, block.data(), static_cast<std::size_t>(got));
      at += static_cast<std::size_t>(got);
    }
    return true;
  }
  void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, offset);
  if (map == MAP_FAILED) return false;
  crc = libdeflate_crc32(0, map, length);
  munmap(map, length);
  return true;
}

// Two threads take the file's next piece in turn (the pool's 256 KiB
// chunks read in blocks, or one mapped window each) and the piece CRCs are
// combined in file order.
std::uint32_t pieces_in_turn(int fd, off_t size, std::size_t window) {
  const std::size_t piece = window == 0 ? std::size_t{256} << 10 : window;
  const std::size_t count = static_cast<std::size_t>((size + static_cast<off_t>(piece) - 1) / static_cast<off_t>(piece));
  std::vector<std::uint32_t> crcs(count);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto worker = [&] {
    std::vector<unsigned char> block(window == 0 ? std::size_t{128} << 10 : 0);
    for (std::size_t i; (i = next++) < count;) {
      const off_t offset = static_cast<off_t>(i * piece);
      const std::size_t length = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(piece), size - offset));
      if (!crc_piece(fd, offset, length, window != 0, block, crcs[i])) failed = true;
    }
  };
  std::thread other(worker);
  worker();
  other.join();
  if (failed) return 0;
  std::uint32_t value = crcs[0];
  for (std::size_t i = 1; i < count; ++i) {
    const off_t length = std::min<off_t>(static_cast<off_t>(piece), size - static_cast<off_t>(i * piece));
    value = static_cast<std::uint32_t>(crc32_combine(value, crcs[i], length));
  }
  return value;
}

// Runs each way `runs` times, in rounds (one run of every way a round), so
// that a change in the machine's load falls on every way alike, and prints
// each way's medians.
void report_pieces_in_turn(int fd, off_t size, int runs) {
  const std::vector<std::size_t> windows = {0, std::size_t{2} << 20, std::size_t{16} << 20,
                                            std::size_t{32} << 20, std::size_t{64} << 20};
  std::vector<std::vector<double>> cpu(windows.size()), wall(windows.size());
  std::vector<long> peak(windows.size(), 0);
  std::vector<std::uint32_t> value(windows.size());
  for (int round = 0; round < runs; ++round) {
    for (std::size_t w = 0; w < windows.size(); ++w) {
      reset_peak_resident();
      const double cpu_before = processor_seconds();
      const auto start = std::chrono::steady_clock::now();
      value[w] = pieces_in_turn(fd, size, windows[w]);
      wall[w].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      cpu[w].push_back(processor_seconds() - cpu_before);
      peak[w] = std::max(peak[w], peak_resident_kib());
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("two threads, pieces in turn, medians of %d rounds:   cpu s   wall s  peak RSS MiB\n", runs);
  for (std::size_t w = 0; w < windows.size(); ++w) {
    const std::string what = windows[w] == 0 ? "read() 128 KiB blocks, 256 KiB chunks"
                                             : "mmap " + std::to_string(windows[w] >> 20) + " MiB windows populated";
    std::printf("  %-46s %8.3f %8.3f %8ld  %08X\n", what.c_str(), median(cpu[w]), median(wall[w]),
                peak[w] / 1024, value[w]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool turns_only = argc == 3 && std::string(argv[1]) == "--turns";
  if (argc != 2 && !turns_only) {
    std::fprintf(stderr, "usage: %s [--turns] FILE   (--turns: only the pieces taken in turn)\n", argv[0]);
    return 2;
  }
  const char* path = argv[argc - 1];
  const Fd file(path);
  if (file.get() < 0) {
    std::perror(path);
    return 1;
  }
  const off_t size = file.size();
  const int fd = file.get();
  if (turns_only) {
    report_pieces_in_turn(fd, size, 7);
    return 0;
  }
  constexpr std::size_t kBlock = 131072;
  std::printf("%s: %lld MiB, best of 5 runs\n", path, static_cast<long long>(size >> 20));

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
  report_pieces_in_turn(fd, size, 5);
  return 0;
}
