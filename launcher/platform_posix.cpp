// Linux implementation of the platform layer.
#include "platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vesk {
namespace {

std::string SystemError() { return std::strerror(errno); }

std::string WithTrailingSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// The signals after which the launcher cleans up before the process ends:
// those a user or the system sends to stop it (SIGPIPE: the reader of its
// output has gone), and the abort of a fatal interpreter error.
constexpr std::array<int, 6> kTerminationSignals = {SIGINT,  SIGTERM, SIGHUP,
                                                    SIGQUIT, SIGPIPE, SIGABRT};

sigset_t TerminationSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kTerminationSignals) sigaddset(&set, signal);
  return set;
}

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

std::optional<std::string> ExecutablePath() {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) < buffer.size())
      return std::string(buffer.data(), static_cast<std::size_t>(length));
    buffer.resize(buffer.size() * 2);  // possibly cut short: try a larger buffer
  }
}

bool IsWritableDirectory(const std::string& directory) {
  struct stat info {};
  if (stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  // Creating an entry needs both write and search permission, checked for
  // the identity the files would be created with. A read-only mount fails
  // this for root too.
  return faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

bool IsWritableFile(const std::string& path) {
  return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

std::string TemporaryDirectory() {
  // A relative $TMPDIR would move with the application's working directory,
  // and the exit routine must find the files where they were written.
  const char* fromEnvironment = std::getenv("TMPDIR");
  if (fromEnvironment != nullptr && fromEnvironment[0] == '/' &&
      IsWritableDirectory(fromEnvironment))
    return WithTrailingSlash(fromEnvironment);
  return "/tmp/";
}

std::optional<std::string> MakePrivateDirectory(const std::string& base, std::string& error) {
  std::string pattern = base + ".vesk-XXXXXX";
  // mkdtemp picks an unused name and creates the directory atomically with
  // mode 0700.
  if (mkdtemp(pattern.data()) == nullptr) {
    error = SystemError();
    return std::nullopt;
  }
  return pattern + "/";
}

bool MakeDirectory(const std::string& path, std::string& error) {
  if (mkdir(path.c_str(), 0700) == 0) return true;
  error = SystemError();
  return false;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool FileDescriptor::Close(std::string& error) {
  if (fd_ < 0) return true;
  const int result = ::close(fd_);
  fd_ = -1;
  if (result == 0) return true;
  error = SystemError();
  return false;
}

FileDescriptor CreateNewFile(const std::string& path, std::string& error, bool& alreadyExists) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  alreadyExists = fd < 0 && errno == EEXIST;
  if (fd < 0) error = SystemError();
  return FileDescriptor(fd);
}

bool WriteAll(int fd, const void* data, std::size_t size, std::string& error) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t written = write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      error = SystemError();
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

void RemoveFile(const char* path) noexcept { unlink(path); }

void RemoveDirectory(const char* path) noexcept { rmdir(path); }

void SetEnvironment(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnvironment(const std::string& name) { unsetenv(name.c_str()); }

bool SharedLibrary::Load(const std::string& path, std::string& error) {
  // RTLD_GLOBAL: extension modules the interpreter loads later resolve the
  // interpreter's symbols from it.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle_ == nullptr) {
    const char* reason = dlerror();
    error = reason != nullptr ? reason : "unknown error";
    return false;
  }
  return true;
}

void* SharedLibrary::FindSymbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return dlsym(handle_, name);
}

bool SharedLibrary::Release() {
  if (handle_ == nullptr) return false;
  // Only the reference this object took is given up: after it the handle may
  // name an unloaded library, so it is forgotten at once.
  const int result = dlclose(handle_);
  handle_ = nullptr;
  return result == 0;
}

void InstallTerminationHandler(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  // While one of them is handled the others wait: the clean-up runs once.
  action.sa_mask = TerminationSignalSet();
  for (int signal : kTerminationSignals) {
    struct sigaction previous {};
    if (sigaction(signal, nullptr, &previous) != 0) continue;
    // A signal the caller chose to ignore (nohup, a background job) stays
    // ignored.
    if (previous.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
}

void EndBySignal(int signal) noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  raise(signal);
  // Inside a handler the signal is held back until it is unblocked.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  _exit(128 + signal);  // only reached if the default action did not end us
}

long CurrentProcessId() noexcept { return static_cast<long>(getpid()); }

struct TerminationSignalBlock::SavedMask {
  sigset_t mask;
};

TerminationSignalBlock::TerminationSignalBlock() : saved_(std::make_unique<SavedMask>()) {
  const sigset_t block = TerminationSignalSet();
  sigprocmask(SIG_BLOCK, &block, &saved_->mask);
}

TerminationSignalBlock::~TerminationSignalBlock() { sigprocmask(SIG_SETMASK, &saved_->mask, nullptr); }

}  // namespace vesk
