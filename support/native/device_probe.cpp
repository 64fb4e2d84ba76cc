// The vesk_crc engine's questions to the system (device_probe.h): the CPUs
// this process may use, rotational disks, page-cache residency.
#include "device_probe.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "file_descriptor.h"

namespace vesk_crc {

namespace {
// True when the first byte of the file at path is '1'.
bool flag_file_set(const char* path) {
  vesk::FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
  char flag = 0;
  return fd.IsOpen() && ::read(fd.Get(), &flag, 1) == 1 && flag == '1';
}

// True when path names a file that can be opened.
bool exists(const char* path) {
  return ::access(path, F_OK) == 0;
}

// cachestat(2), since Linux 6.5; the C library has no wrapper yet. Every
// architecture but alpha has the number of the common table.
#ifndef __NR_cachestat
#define __NR_cachestat 451
#endif
struct CacheStatRange {
  std::uint64_t offset;
  std::uint64_t length;
};
struct CacheStat {
  std::uint64_t cached, dirty, writeback, evicted, recently_evicted;
};

// True when mincore(2) says that every page of the file's first size bytes
// is in the page cache, asked for a mapping that is never read. The file is
// mapped a window at a time, so that the answer takes little memory
// whatever the file's size.
bool cached_by_mapping(int fd, std::uint64_t size, std::uint64_t page) {
  constexpr std::uint64_t kWindow = 256u << 20;
  std::vector<unsigned char> resident(kWindow / page);
  for (std::uint64_t offset = 0; offset < size; offset += kWindow) {
    const auto length = static_cast<std::size_t>(std::min(kWindow, size - offset));
    void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
    if (map == MAP_FAILED) {
      return false;
    }
    const bool told = ::mincore(map, length, resident.data()) == 0;
    ::munmap(map, length);
    const auto end = resident.begin() + static_cast<std::ptrdiff_t>((length + page - 1) / page);
    if (!told || !std::all_of(resident.begin(), end, [](unsigned char p) { return (p & 1) != 0; })) {
      return false;
    }
  }
  return true;
}
}  // namespace

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

bool rotational_device(dev_t dev) {
  if (major(dev) == 0) {
    return false;  // no block device: tmpfs, a network or virtual file system
  }
  // A whole disk has its own queue; a partition's is its disk's.
  char path[96];
  std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/queue/rotational", major(dev), minor(dev));
  if (!exists(path)) {
    std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/../queue/rotational", major(dev),
                  minor(dev));
  }
  return flag_file_set(path);
}

std::string directory_beside(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

bool wholly_cached(int fd, std::uint64_t size) {
  if (size == 0) {
    return true;
  }
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  CacheStatRange range{0, size};
  CacheStat stat{};
  if (::syscall(__NR_cachestat, fd, &range, &stat, 0) == 0) {
    return stat.cached >= (size + page - 1) / page;
  }
  // An older kernel: ask through a mapping, a dozen times slower. (Where
  // cachestat refuses, the file is neither the caller's nor writable by it,
  // and mincore would not tell either.)
  return errno == ENOSYS && cached_by_mapping(fd, size, page);
}

}  // namespace vesk_crc
