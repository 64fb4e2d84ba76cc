// What the process leaves behind, and its removal at exit or on a signal.
//
// This is the launcher's only process-wide state: the exit routine runs after
// LauncherMain has returned (or from inside the interpreter's own exit), and
// the signal handler at any moment, so both must reach it from anywhere.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console.h"
#include "package_format.h"
#include "platform.h"

namespace vesk {

// Everything the run creates, recorded before it is created, so that a
// signal handler can remove it with nothing but prepared names. Entries are
// named relative to the run's private folder, and the folder relative to
// the directory it is in, both held open: no path is looked up again.
class CreatedPaths {
 public:
  // The private folder `name`, open as `folder`, in the directory open as
  // `base`.
  void SetFolder(int base, int folder, const std::string& name);
  int Folder() const { return folder_; }
  void AddFile(const std::string& name);
  void AddDirectory(const std::string& name);
  bool HasDirectory(const std::string& name) const;
  bool HasFile(const std::string& name) const;
  // Removes every recorded file, then the subfolders, deepest first, then
  // the private folder. Async-signal-safe.
  void RemoveAll() const noexcept;
  // Forgets the folder and everything recorded in it (after RemoveAll), so
  // that another folder can be recorded.
  void Forget();

 private:
  int base_ = -1;
  int folder_ = -1;
  std::string folderName_;
  std::vector<std::string> files_;
  std::vector<std::string> directories_;  // in creation order
};

// What the launcher holds for the whole run: the package table, the private
// folder and its handles, the loaded interpreter, what was created; the exit
// clean-up reaches it from anywhere.
struct RunState {
  long ownerProcess = 0;  // the launcher's process: a forked child never cleans up
  std::unique_ptr<TableOfContents> table;  // null until loaded
  std::string extractionDir;  // path of the private folder ("/" last); empty until made
  FileDescriptor baseHandle;    // the directory the private folder is in
  FileDescriptor folderHandle;  // the private folder, locked while the run lives
  std::vector<FileDescriptor> memoryFiles;  // entries held in memory, linked from the folder
  SharedLibrary interpreterLibrary;         // not loaded until bound
  CreatedPaths created;
};

// The process-wide state; never destroyed, so the exit routine can use it
// after every other object is gone.
RunState& ProcessRunState();

// Calls `release` until it fails, at most 20 times; returns the number of
// calls made (always at least one).
int ReleaseRepeatedly(const std::function<bool()>& release);

// Releases the interpreter library, then deletes the extracted files (one
// table walk over the binary entries) and the directories the run made.
void CleanUp(RunState& state, const Reporter& report);

// The exit routine, registered with atexit before anything else.
void CleanUpAtExit();

// Installs the signal handler that removes the extracted files and then
// ends the process by the same signal.
void InstallSignalCleanup();

}  // namespace vesk
