// The few operating-system services the launcher needs, named for what they
// do. The platform_*.cpp files implement them for Linux, one concern each
// (named at each part below); the descriptor owner and the writing of files,
// which vesk-pack (and the native CRC module) use too, are in common/
// (file_descriptor.h, file_writing.h). No other file of the launcher or of
// vesk-pack calls the system directly.
//
// How the launcher handles errors, here and in every layer above:
// - No exceptions cross a function: a failure is the result itself (false,
//   nothing, a descriptor that is not open, a Failed outcome). Where the
//   caller reports it, the system's reason comes back in an `error` string;
//   the standard-library failures the launcher can meet (memory for an entry,
//   a thread) are caught where they happen.
// - The layer that knows what was being done reports it, once, through a
//   Reporter (console.h) as the line the user sees; the layers under it only
//   hand the reason up.
// - Any failure ends the run: LauncherMain returns -1, the process status
//   255, and the exit clean-up removes what was unpacked. A failed step is
//   not tried again (an interrupted call is resumed).
// - The clean-up at exit or on a signal reports nothing; what a signal
//   handler runs is async-signal-safe (noexcept, prepared names only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file_descriptor.h"
#include "file_writing.h"

namespace vesk {

// ---- The process (platform_process.cpp) ----

// Full path of the running executable, or nothing when the system cannot
// tell it.
std::optional<std::string> ExecutablePath();

// The directory for temporary files, ending with "/": $TMPDIR when it is an
// absolute path, else /tmp/.
std::string TemporaryDirectory();
// The user's runtime directory ($XDG_RUNTIME_DIR, ending with "/"), when set.
std::optional<std::string> RuntimeDirectory();

// The calling process's id; async-signal-safe.
long CurrentProcessId() noexcept;

// ---- Files (platform_files.cpp) ----

// Opens a file for reading; not open when it cannot be opened.
FileDescriptor OpenForReading(const std::string& path);
// The size of the open file, or nothing when the system cannot tell.
std::optional<std::int64_t> FileSize(int fd);
// Reads up to `size` bytes at the current position (`offset` < 0) or at
// `offset`: the count read, 0 at the end, -1 on an error. Interruptions are
// resumed.
std::int64_t ReadSome(int fd, void* buffer, std::size_t size, std::int64_t offset = -1);
// Moves the file position; false when it cannot be moved there.
bool SeekTo(int fd, std::int64_t offset);

// Writes all bytes to standard error; failures are dropped (nowhere to
// report).
void WriteToStderr(const char* data, std::size_t size);

// A file that lives in memory only (for a system whose writable places
// allow no programs to be mapped), open for writing and for mapping.
FileDescriptor CreateMemoryFile(const std::string& name, std::string& error);
// The path under which this process opens its own descriptor.
std::string DescriptorPath(int fd);

// ---- The private folder (platform_private_folder.cpp) ----

// A directory no other user can change, opened: the run's private folder is
// made in one, so that nobody can rename it or swap what is loaded from it.
struct TrustedDirectory {
  FileDescriptor handle;
  std::string path;  // with its links resolved, ending with "/"
};

// Opens the absolute directory `path` after resolving its links and checking
// every directory from the root down: each must belong to root or to the
// user and, unless its sticky bit is set, be writable by nobody else.
// Nothing, with the reason in `error`, otherwise.
std::optional<TrustedDirectory> OpenTrustedDirectory(const std::string& path, std::string& error);

// Whether the user may create entries in the open directory (a read-only
// mount fails this for root too); false with the reason in `error`.
bool MayCreateIn(int directory, std::string& error);
// Whether programs may be mapped from files of the directory's file system
// (it is not mounted noexec).
bool AllowsExecution(int directory);

// A fresh directory made for this run and locked for as long as its handle
// stays open: the lock shows that its run is alive.
struct LockedDirectory {
  FileDescriptor handle;
  std::string name;
};

// Makes `prefix` followed by `digits` random hexadecimal digits in `base`,
// mode 0700, locked. Nothing, with the reason in `error`, when it cannot.
std::optional<LockedDirectory> MakeLockedDirectory(int base, const std::string& prefix, std::size_t digits,
                                                   std::string& error);

// The names of the entries of the open directory ("." and ".." left out).
std::vector<std::string> DirectoryNames(int directory);

// Removes the directory `name` in `base` with everything in it, when it is
// this user's and nobody holds its lock (its run is gone). True when it
// was removed.
bool RemoveIfAbandoned(int base, const std::string& name);

// Entries relative to an open directory: no path is looked up again.
// Creates a new file for writing (mode 0700); never opens an existing file
// and never follows a link. `alreadyExists` tells that failure apart.
FileDescriptor CreateNewFileAt(int directory, const std::string& name, std::string& error,
                               bool& alreadyExists);
// Creates a subdirectory (mode 0700); false with `error` set.
bool MakeDirectoryAt(int directory, const std::string& name, std::string& error);
// A symbolic link `name` to `target`; false with `error` set.
bool MakeLinkAt(int directory, const std::string& name, const std::string& target,
                std::string& error);
// Removal by prepared names: async-signal-safe, results deliberately not
// reported.
void RemoveFileAt(int directory, const char* name) noexcept;
void RemoveDirectoryAt(int directory, const char* name) noexcept;

// ---- Library loading (platform_library.cpp) ----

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

// ---- Signals (platform_signals.cpp) ----

// Every signal that ends the process and can be caught: those sent to stop
// it (Ctrl-C, Ctrl-\, kill, a closed terminal, a closed output pipe, timers,
// resource limits, the user and real-time signals) and those of a crash (a
// fatal interpreter error's abort, a bad access, a damaged file mapped): the
// launcher removes its extracted files on them before the process ends.
void InstallTerminationHandler(void (*handler)(int));
// Ends the process by `signal` as if no handler had been installed.
void EndBySignal(int signal) noexcept;
// A termination signal held back and waiting for this thread, or 0.
int HeldTerminationSignal() noexcept;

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
