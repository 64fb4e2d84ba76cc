// The few operating-system services the launcher needs, named for what they
// do. platform_posix.cpp implements them for Linux.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vesk {

// Full path of the running executable, or nothing when the system cannot
// tell it.
std::optional<std::string> ExecutablePath();

// The directory for temporary files, ending with "/": $TMPDIR when it names a
// usable absolute directory, else /tmp.
std::string TemporaryDirectory();

// Whether new files can be created in the directory.
bool IsWritableDirectory(const std::string& directory);
// Whether the file may be written.
bool IsWritableFile(const std::string& path);

// Creates a fresh directory only this user can enter, with a unique name that
// begins with "." inside `base` (which ends with "/"). Returns its path ending
// with "/", or nothing with the system's reason in `error`.
std::optional<std::string> MakePrivateDirectory(const std::string& base, std::string& error);

// Creates one directory (mode 0700). True when it was created, false with
// `error` set (also when it already exists).
bool MakeDirectory(const std::string& path, std::string& error);

// A file descriptor that is closed when the owner goes.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  int Get() const { return fd_; }
  // Closes now; false with `error` set when the close reported a failure
  // (for a written file: the data may not have reached the disk).
  bool Close(std::string& error);

 private:
  int fd_ = -1;
};

// Creates a new file for writing (mode 0700). Never opens an existing file
// and never follows a link: an existing name fails with `error` set and
// `alreadyExists` true.
FileDescriptor CreateNewFile(const std::string& path, std::string& error, bool& alreadyExists);

// Writes all bytes, resuming after interruptions and partial writes.
bool WriteAll(int fd, const void* data, std::size_t size, std::string& error);

// How a copy between files ended.
enum class CopyResult { Done, SourceEnded, Failed };

// Copies `length` bytes of the file `from`, starting at `offset`, to the
// current position of `to`. The kernel moves the data from file to file where
// the system allows it, so no buffer of the process holds them; otherwise a
// small buffer does. The position of `from` is left alone. SourceEnded when
// `from` ends first; Failed with the system's reason in `error`.
CopyResult CopyFileBytes(int from, std::int64_t offset, int to, std::int64_t length,
                         std::string& error);

// Removal by a path prepared in advance: only async-signal-safe calls, so the
// signal handler may use them. Results are deliberately not reported.
void RemoveFile(const char* path) noexcept;
void RemoveDirectory(const char* path) noexcept;

// Environment of the process, read by the interpreter when it starts.
void SetEnvironment(const std::string& name, const std::string& value);
void UnsetEnvironment(const std::string& name);

// A shared library loaded at run time. It knows whether it still holds its
// reference, so releasing it again reports failure instead of touching a
// handle that may no longer be valid.
class SharedLibrary {
 public:
  SharedLibrary() = default;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Loads exactly the file at `path` (an absolute path, never a search) with
  // its symbols visible to libraries loaded later. False with `error` set.
  bool Load(const std::string& path, std::string& error);
  bool IsLoaded() const { return handle_ != nullptr; }
  // Address of an exported function or variable, or null.
  void* FindSymbol(const char* name) const;
  // Gives up the reference taken by Load. True when a reference was given
  // up, false when there was none to give up or the system refused.
  bool Release();

 private:
  void* handle_ = nullptr;
};

// Signals that end the process from outside (Ctrl-C, Ctrl-\, kill, a closed
// terminal, a closed output pipe) and the abort of a fatal interpreter
// error: the launcher removes its extracted files on them before the process
// ends.
void InstallTerminationHandler(void (*handler)(int));
// Ends the process by `signal` as if no handler had been installed.
void EndBySignal(int signal) noexcept;
// The calling process's id; async-signal-safe.
long CurrentProcessId() noexcept;

// Holds back the termination signals while it lives, so that a handler never
// sees the clean-up state half changed.
class TerminationSignalBlock {
 public:
  TerminationSignalBlock();
  ~TerminationSignalBlock();
  TerminationSignalBlock(const TerminationSignalBlock&) = delete;
  TerminationSignalBlock& operator=(const TerminationSignalBlock&) = delete;

 private:
  struct SavedMask;
  std::unique_ptr<SavedMask> saved_;
};

}  // namespace vesk
