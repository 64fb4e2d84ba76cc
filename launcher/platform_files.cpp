// Linux implementation of platform.h: files read, checked for writing and
// made in memory.
#include "platform.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "error_text.h"
#include "platform_posix.h"

namespace vesk {
FileDescriptor OpenForReading(const std::string& path) {
  return FileDescriptor(AboveStandardStreams(open(path.c_str(), O_RDONLY | O_CLOEXEC)));
}

std::optional<std::int64_t> FileSize(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return std::nullopt;
  return static_cast<std::int64_t>(info.st_size);
}

std::int64_t ReadSome(int fd, void* buffer, std::size_t size, std::int64_t offset) {
  for (;;) {
    const ssize_t got = offset < 0 ? read(fd, buffer, size)
                                   : pread(fd, buffer, size, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool SeekTo(int fd, std::int64_t offset) {
  if (offset < 0) return false;
  return lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

void WriteToStderr(const char* data, std::size_t size) {
  std::string ignored;
  WriteAll(STDERR_FILENO, data, size, ignored);
}

FileDescriptor CreateMemoryFile(const std::string& name, std::string& error) {
#ifdef MFD_EXEC
  // Kernels that make memory files non-executable by default are asked for
  // an executable one; older kernels refuse the flag and need none.
  int fd = memfd_create(name.c_str(), MFD_CLOEXEC | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = memfd_create(name.c_str(), MFD_CLOEXEC);
#else
  const int fd = memfd_create(name.c_str(), MFD_CLOEXEC);
#endif
  if (fd < 0) error = SystemError();
  return FileDescriptor(AboveStandardStreams(fd));
}

std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace vesk
