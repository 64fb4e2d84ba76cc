// Linux implementation of the platform layer.
#include "platform.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vesk {
namespace {

std::string SystemError() { return std::strerror(errno); }

// A descriptor the run keeps open is moved above the standard streams: a
// caller may start the tool with any of them closed, and the interpreter
// must then find them closed, not the launcher's files in their place.
int AboveStandardStreams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

std::string WithTrailingSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// The signals after which the launcher cleans up before the process ends:
// every one whose default action ends the process and that can be caught.
// Those a user or the system sends to stop it (SIGPIPE: the reader of its
// output has gone; timers; resource limits), the abort of a fatal
// interpreter error, and the faults of a crash.
constexpr std::array<int, 22> kTerminationSignals = {
    SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGPIPE, SIGABRT,   SIGALRM, SIGUSR1,
    SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,     SIGPWR,  SIGSTKFLT,
    SIGSYS,  SIGTRAP,   SIGBUS,  SIGSEGV, SIGILL,  SIGFPE};

std::vector<int> TerminationSignals() {
  std::vector<int> signals(kTerminationSignals.begin(), kTerminationSignals.end());
  // The real-time signals the C library leaves to programs end it too.
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) signals.push_back(signal);
  return signals;
}

// Made once: every change of the clean-up state holds them back.
const sigset_t& TerminationSignalSet() {
  static const sigset_t set = [] {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : TerminationSignals()) sigaddset(&signals, signal);
    return signals;
  }();
  return set;
}

}  // namespace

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

bool IsWritableFile(const std::string& path) {
  return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

namespace {

// An absolute directory named by the environment variable, ending with "/".
// A relative one would move with the application's working directory.
std::optional<std::string> DirectoryFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return WithTrailingSlash(value);
}

}  // namespace

std::string TemporaryDirectory() { return DirectoryFromEnvironment("TMPDIR").value_or("/tmp/"); }

std::optional<std::string> RuntimeDirectory() { return DirectoryFromEnvironment("XDG_RUNTIME_DIR"); }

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

void WriteToStdout(const char* data, std::size_t size) {
  std::string ignored;
  WriteAll(STDOUT_FILENO, data, size, ignored);
}

namespace {

// Whether a directory's status lets nobody but root and the user change its
// entries: owned by one of them, and writable by nobody else unless sticky
// (then others may remove only their own entries).
bool OnlyOwnerMayChange(const struct stat& info, std::string& error) {
  if (!S_ISDIR(info.st_mode)) {
    error = "not a directory";
    return false;
  }
  if (info.st_uid != 0 && info.st_uid != geteuid()) {
    error = "belongs to another user";
    return false;
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
    error = "others may write to it";
    return false;
  }
  return true;
}

}  // namespace

std::optional<TrustedDirectory> OpenTrustedDirectory(const std::string& path, std::string& error) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    error = SystemError();
    return std::nullopt;
  }
  const std::string canonical = resolved;
  std::free(resolved);
  // From the root down, each step relative to the handle of the one above
  // and never through a link: what is checked is what is opened.
  FileDescriptor current(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::size_t end = 1;  // of the part of the path checked so far
  for (;;) {
    struct stat info {};
    if (!current.IsOpen() || fstat(current.Get(), &info) != 0) {
      error = SystemError();
      return std::nullopt;
    }
    std::string reason;
    if (!OnlyOwnerMayChange(info, reason)) {
      error = canonical.substr(0, end) + ": " + reason;
      return std::nullopt;
    }
    if (end >= canonical.size()) break;
    const std::size_t start = canonical[end] == '/' ? end + 1 : end;
    end = std::min(canonical.find('/', start), canonical.size());
    const std::string component = canonical.substr(start, end - start);
    current = FileDescriptor(openat(current.Get(), component.c_str(),
                                    O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  // The last one again, openable for listing and for creating entries.
  FileDescriptor handle(
      AboveStandardStreams(openat(current.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!handle.IsOpen()) {
    error = SystemError();
    return std::nullopt;
  }
  return TrustedDirectory{std::move(handle), WithTrailingSlash(canonical)};
}

bool MayCreateIn(int directory, std::string& error) {
  if (faccessat(directory, ".", W_OK | X_OK, AT_EACCESS) == 0) return true;
  error = SystemError();
  return false;
}

bool AllowsExecution(int directory) {
  struct statvfs info {};
  return fstatvfs(directory, &info) == 0 && (info.f_flag & ST_NOEXEC) == 0;
}

namespace {

std::string RandomHex(std::size_t digits) {
  static const char kHex[] = "0123456789abcdef";
  std::vector<unsigned char> bytes((digits + 1) / 2);
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + have, bytes.size() - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // No randomness to be had: a name that still differs from run to run;
      // the exclusive creation keeps it safe.
      const auto fallback = static_cast<std::uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull ^
                            static_cast<std::uint64_t>(time(nullptr));
      for (std::size_t i = have; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(fallback >> (8 * (i % 8)));
      break;
    }
    have += static_cast<std::size_t>(got);
  }
  std::string text;
  for (const unsigned char byte : bytes) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text.substr(0, digits);
}

// Whether `name` in `base` is still the directory open as `handle`.
bool StillInPlace(int base, const std::string& name, int handle) {
  struct stat open {}, named {};
  return fstat(handle, &open) == 0 && open.st_nlink > 0 &&
         fstatat(base, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace

std::optional<LockedDirectory> MakeLockedDirectory(int base, const std::string& prefix,
                                                   std::string& error) {
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string name = prefix + RandomHex(12);
    if (mkdirat(base, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      error = SystemError();
      return std::nullopt;
    }
    FileDescriptor handle(AboveStandardStreams(
        openat(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    if (!handle.IsOpen()) {
      error = SystemError();
      unlinkat(base, name.c_str(), AT_REMOVEDIR);
      return std::nullopt;
    }
    // Between the creation and the lock a later run's sweep may have taken
    // the new, unlocked directory for an abandoned one: then it holds the
    // lock now, or has removed the directory. Either way, make another. A
    // file system without locks leaves the directory unlocked, which only
    // means no sweep will ever remove it.
    if (flock(handle.Get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
    if (!StillInPlace(base, name, handle.Get())) continue;
    return LockedDirectory{std::move(handle), name};
  }
  error = "no unused name found";
  return std::nullopt;
}

std::vector<std::string> DirectoryNames(int directory) {
  std::vector<std::string> names;
  const int listing = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return names;
  DIR* stream = fdopendir(listing);
  if (stream == nullptr) {
    close(listing);
    return names;
  }
  while (const dirent* entry = readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(stream);
  return names;
}

namespace {

// Removes everything inside the open directory, never following a link,
// at most `depth` levels down.
void RemoveContents(int directory, int depth) {
  for (const std::string& name : DirectoryNames(directory)) {
    if (unlinkat(directory, name.c_str(), 0) == 0 || errno != EISDIR || depth == 0) continue;
    FileDescriptor inner(
        openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner.IsOpen()) continue;
    RemoveContents(inner.Get(), depth - 1);
    unlinkat(directory, name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

bool RemoveIfAbandoned(int base, const std::string& name) {
  FileDescriptor handle(
      openat(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!handle.IsOpen() || fstat(handle.Get(), &info) != 0 || info.st_uid != geteuid()) return false;
  // Its run holds the lock for as long as it lives.
  if (flock(handle.Get(), LOCK_EX | LOCK_NB) != 0) return false;
  constexpr int kMostDepth = 16;
  RemoveContents(handle.Get(), kMostDepth);
  return unlinkat(base, name.c_str(), AT_REMOVEDIR) == 0;
}

FileDescriptor CreateNewFileAt(int directory, const std::string& name, std::string& error,
                               bool& alreadyExists) {
  const int fd = openat(directory, name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  alreadyExists = fd < 0 && errno == EEXIST;
  if (fd < 0) error = SystemError();
  return FileDescriptor(fd);
}

bool MakeDirectoryAt(int directory, const std::string& name, std::string& error) {
  if (mkdirat(directory, name.c_str(), 0700) == 0) return true;
  error = SystemError();
  return false;
}

bool MakeLinkAt(int directory, const std::string& name, const std::string& target,
                std::string& error) {
  if (symlinkat(target.c_str(), directory, name.c_str()) == 0) return true;
  error = SystemError();
  return false;
}

void RemoveFileAt(int directory, const char* name) noexcept { unlinkat(directory, name, 0); }

void RemoveDirectoryAt(int directory, const char* name) noexcept {
  unlinkat(directory, name, AT_REMOVEDIR);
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

bool ReplaceFileAtomically(const std::string& output, const std::vector<unsigned char>& first,
                           const std::vector<unsigned char>& second, std::string& error) {
  std::string temporary = output + ".tmp-XXXXXX";
  FileDescriptor fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.IsOpen()) {
    error = "cannot create a file beside " + output + ": " + SystemError();
    return false;
  }
  std::string reason;
  bool written = WriteAll(fd.Get(), first.data(), first.size(), reason) &&
                 WriteAll(fd.Get(), second.data(), second.size(), reason);
  if (written && fchmod(fd.Get(), 0755) != 0) {
    reason = SystemError();
    written = false;
  }
  std::string closeReason;
  if (!fd.Close(closeReason) && written) {
    reason = closeReason;  // the data may not have reached the disk
    written = false;
  }
  if (written && rename(temporary.c_str(), output.c_str()) != 0) {
    reason = SystemError();
    written = false;
  }
  if (!written) {
    error = "cannot write " + output + ": " + reason;
    unlink(temporary.c_str());
  }
  return written;
}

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
  // One call a signal: the handler goes in, and a signal the caller chose to
  // ignore (nohup, a background job) is given its ignoring back at once. The
  // signals wait meanwhile, so such a signal is never handled: one sent in
  // between is dropped when it is ignored again.
  sigset_t saved;
  sigprocmask(SIG_BLOCK, &action.sa_mask, &saved);
  for (int signal : TerminationSignals()) {
    struct sigaction previous {};
    if (sigaction(signal, &action, &previous) != 0) continue;
    if (previous.sa_handler == SIG_IGN) sigaction(signal, &previous, nullptr);
  }
  sigprocmask(SIG_SETMASK, &saved, nullptr);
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

int HeldTerminationSignal() noexcept {
  sigset_t pending;
  if (sigpending(&pending) != 0) return 0;
  for (int signal = 1; signal < NSIG; ++signal)
    if (sigismember(&pending, signal) == 1 && sigismember(&TerminationSignalSet(), signal) == 1)
      return signal;
  return 0;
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
