// The limit of a CRC-32 tool on this machine: the reference for vesk's
// warm-cache rows in bench/run. Two threads, libdeflate's CRC, each file
// mapped in windows with MAP_POPULATE (or, with --read, read with pread into
// a 128 KiB buffer); no list, no output formatting beyond one line per file.
// A file of 16 MiB or more is split in two halves, one per thread, combined
// with crc32_combine; smaller files go to the two threads in turn.
//   g++ -O2 -std=c++17 bench/limit_crc.cpp -o limit_crc -ldeflate -lz -pthread
//   limit_crc [--read] FILE|DIRECTORY...   (a directory: its files, sorted)
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libdeflate.h>
#include <zlib.h>

namespace {

constexpr std::size_t kWindow = 8u << 20;
constexpr std::size_t kBlock = 128u << 10;
constexpr off_t kSplit = 16 << 20;

bool use_read = false;

// CRC of [offset, end) of fd; false when it cannot be read.
bool crc_range(int fd, off_t offset, off_t end, std::uint32_t& crc) {
  crc = 0;
  if (use_read) {
    std::vector<unsigned char> block(kBlock);
    while (offset < end) {
      const ssize_t got = pread(fd, block.data(), std::min<off_t>(kBlock, end - offset), offset);
      if (got <= 0) return got == 0;
      crc = libdeflate_crc32(crc, block.data(), static_cast<std::size_t>(got));
      offset += got;
    }
    return true;
  }
  while (offset < end) {
    const std::size_t length = static_cast<std::size_t>(std::min<off_t>(kWindow, end - offset));
    void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, offset);
    if (map == MAP_FAILED) return false;
    crc = libdeflate_crc32(crc, map, length);
    munmap(map, length);
    offset += static_cast<off_t>(length);
  }
  return true;
}

struct Item {
  std::string path;
  int fd = -1;
  off_t size = 0;
  std::uint32_t first = 0, second = 0;
  bool ok = true;
  int error = 0;
};

void add_paths(const char* argument, std::vector<Item>& items) {
  namespace fs = std::filesystem;
  if (!fs::is_directory(argument)) {
    items.push_back({argument});
    return;
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(argument)) {
    if (entry.is_regular_file()) names.push_back(entry.path().string());
  }
  std::sort(names.begin(), names.end());
  for (auto& name : names) items.push_back({std::move(name)});
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Item> items;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--read") == 0) {
      use_read = true;
    } else {
      add_paths(argv[i], items);
    }
  }
  if (items.empty()) {
    std::fprintf(stderr, "usage: %s [--read] FILE|DIRECTORY...\n", argv[0]);
    return 2;
  }
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next++) < items.size();) {
      Item& item = items[i];
      item.fd = open(item.path.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      item.ok = item.fd >= 0 && fstat(item.fd, &st) == 0;
      item.size = st.st_size;
      if (!item.ok) {
        item.error = errno;
        continue;
      }
      if (item.size >= kSplit) {
        // Both halves at once: this thread the first, a helper the second.
        const off_t half = item.size / 2;
        bool second_ok = true;
        std::thread helper([&] { second_ok = crc_range(item.fd, half, item.size, item.second); });
        item.ok = crc_range(item.fd, 0, half, item.first);
        helper.join();
        item.ok = item.ok && second_ok;
        item.first = static_cast<std::uint32_t>(crc32_combine(item.first, item.second, item.size - half));
      } else {
        item.ok = crc_range(item.fd, 0, item.size, item.first);
      }
      item.error = item.ok ? 0 : errno;
      close(item.fd);
    }
  };
  std::thread other(worker);
  worker();
  other.join();
  int status = 0;
  for (const Item& item : items) {
    if (item.ok) {
      std::printf("%08X  %s\n", item.first, item.path.c_str());
    } else {
      std::printf("! %s: %s\n", item.path.c_str(), std::strerror(item.error));
      status = 1;
    }
  }
  return status;
}
