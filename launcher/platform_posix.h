// What the Linux implementation files of platform.h (platform_*.cpp) share.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vesk {

// A descriptor the run keeps open is moved above the standard streams: a
// caller may start the tool with any of them closed, and the interpreter
// must then find them closed, not the launcher's files in their place.
inline int AboveStandardStreams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

inline std::string WithTrailingSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

}  // namespace vesk
