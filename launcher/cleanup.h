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

// Every path the run creates, recorded before it is created, so that a
// signal handler can remove them with nothing but prepared C strings.
class CreatedPaths {
 public:
  void AddFile(const std::string& path);
  void AddDirectory(const std::string& path);
  bool HasDirectory(const std::string& path) const;
  // Removes every recorded file, then the directories, deepest first.
  // Async-signal-safe.
  void RemoveAll() const noexcept;

 private:
  std::vector<std::string> files_;
  std::vector<std::string> directories_;  // in creation order
};

struct CleanupState {
  long ownerProcess = 0;  // the launcher's process: a forked child never cleans up
  std::unique_ptr<TableOfContents> table;  // null until loaded
  std::string extractionDir;               // empty until the private directory exists
  SharedLibrary interpreterLibrary;        // not loaded until bound
  CreatedPaths created;
};

// The process-wide state; never destroyed, so the exit routine can use it
// after every other object is gone.
CleanupState& ProcessCleanupState();

// Calls `release` until it fails, at most 20 times; returns the number of
// calls made (always at least one).
int ReleaseRepeatedly(const std::function<bool()>& release);

// Releases the interpreter library, then deletes the extracted files (one
// table walk over the binary entries) and the directories the run made.
void CleanUp(CleanupState& state, const Reporter& report);

// The exit routine, registered with atexit before anything else.
void CleanUpAtExit();

// Installs the signal handler that removes the extracted files and then
// ends the process by the same signal.
void InstallSignalCleanup();

}  // namespace vesk
