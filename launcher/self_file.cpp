#include "self_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vesk {

std::optional<SelfFile> SelfFile::Open(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return SelfFile(FileDescriptor(fd));
}

std::optional<std::int64_t> SelfFile::Size() const {
  struct stat info {};
  if (fstat(fd_.Get(), &info) != 0) return std::nullopt;
  return static_cast<std::int64_t>(info.st_size);
}

bool SelfFile::Seek(std::int64_t offset) {
  if (offset < 0) return false;
  return lseek(fd_.Get(), static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

bool SelfFile::ReadExact(void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t got = read(fd_.Get(), bytes, size);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return false;  // the file ended first
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace vesk
