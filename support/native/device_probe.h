// What the vesk_crc engine asks the system about the machine and where files
// lie: the CPUs this process may use, whether a disk is rotational, whether
// a file is wholly in the page cache.
#pragma once

#include <cstdint>
#include <string>

#include <sys/types.h>

namespace vesk_crc {

// Number of CPUs this process may run on.
unsigned usable_cpus();

// True when the kernel reports the block device dev as rotational; false
// where it cannot tell (tmpfs, network and other virtual file systems).
bool rotational_device(dev_t dev);

// The directory path lies in, as a path ("." for a bare name).
std::string directory_beside(const std::string& path);

// True when every page of the file's first size bytes is in the page cache
// (cachestat, or before Linux 6.5 mincore on a mapping that is never read).
// False when the kernel does not tell, as it does not for a file that the
// caller may neither write nor owns.
bool wholly_cached(int fd, std::uint64_t size);

}  // namespace vesk_crc
