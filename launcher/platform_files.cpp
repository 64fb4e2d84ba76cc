// Linux implementation of platform.h: files read, copied, checked for
// writing and made in memory.
#include "platform.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "error_text.h"
#include "platform_posix.h"

namespace vesk {
namespace {

// Errors that say only that a way of copying does not apply to these two
// files (another file system, a kernel without the call, a file type or a
// file system that refuses it): the next way is tried, and a real failure
// shows again there.
bool CopyMethodUnsupported(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
         error == ENOTSUP || error == EPERM;
}

// One step of a copy: bytes moved (0 at the source's end), or -1 with errno.
using CopyStep = ssize_t (*)(int from, off_t* offset, int to, std::size_t size);

ssize_t KernelCopyStep(int from, off_t* offset, int to, std::size_t size) {
  return copy_file_range(from, offset, to, nullptr, size, 0);
}

ssize_t SendfileStep(int from, off_t* offset, int to, std::size_t size) {
  return sendfile(to, from, offset, size);
}

// Runs `step` until `length` bytes are copied. Unsupported when the method
// refuses these files before it has copied anything.
enum class StepOutcome { Done, SourceEnded, Failed, Unsupported };

StepOutcome CopyWith(CopyStep step, int from, off_t& offset, int to, std::int64_t& remaining,
                     std::string& error) {
  // Bounded steps, so that a signal never waits long for the copy.
  constexpr std::int64_t kStep = 1 << 30;
  bool copiedAny = false;
  while (remaining > 0) {
    const auto size = static_cast<std::size_t>(std::min(remaining, kStep));
    const ssize_t moved = step(from, &offset, to, size);
    if (moved < 0) {
      if (errno == EINTR) continue;
      if (!copiedAny && CopyMethodUnsupported(errno)) return StepOutcome::Unsupported;
      error = SystemError();
      return StepOutcome::Failed;
    }
    if (moved == 0) return StepOutcome::SourceEnded;
    copiedAny = true;
    remaining -= moved;
  }
  return StepOutcome::Done;
}

// The portable way: through a buffer of a fixed small size.
CopyResult CopyThroughBuffer(int from, off_t offset, int to, std::int64_t remaining,
                             std::string& error) {
  constexpr std::int64_t kBufferSize = 1 << 16;
  std::vector<unsigned char> buffer(static_cast<std::size_t>(std::min(remaining, kBufferSize)));
  while (remaining > 0) {
    const auto size = static_cast<std::size_t>(std::min(remaining, kBufferSize));
    const ssize_t got = pread(from, buffer.data(), size, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = SystemError();
      return CopyResult::Failed;
    }
    if (got == 0) return CopyResult::SourceEnded;
    if (!WriteAll(to, buffer.data(), static_cast<std::size_t>(got), error))
      return CopyResult::Failed;
    offset += got;
    remaining -= got;
  }
  return CopyResult::Done;
}

}  // namespace

CopyResult CopyFileBytes(int from, std::int64_t offset, int to, std::int64_t length,
                         std::string& error) {
  off_t position = static_cast<off_t>(offset);
  std::int64_t remaining = length;
  for (const CopyStep step : {KernelCopyStep, SendfileStep}) {
    switch (CopyWith(step, from, position, to, remaining, error)) {
      case StepOutcome::Done: return CopyResult::Done;
      case StepOutcome::SourceEnded: return CopyResult::SourceEnded;
      case StepOutcome::Failed: return CopyResult::Failed;
      case StepOutcome::Unsupported: break;  // the next way
    }
  }
  return CopyThroughBuffer(from, position, to, remaining, error);
}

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
