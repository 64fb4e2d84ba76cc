#include "cleanup.h"

#include <algorithm>

#include "extraction.h"

namespace vesk {

void CreatedPaths::SetFolder(int base, int folder, const std::string& name) {
  TerminationSignalBlock block;
  base_ = base;
  folder_ = folder;
  folderName_ = name;
}

void CreatedPaths::AddFile(const std::string& name) {
  TerminationSignalBlock block;
  files_.push_back(name);
}

void CreatedPaths::AddDirectory(const std::string& name) {
  TerminationSignalBlock block;
  directories_.push_back(name);
}

bool CreatedPaths::HasDirectory(const std::string& name) const {
  return std::find(directories_.begin(), directories_.end(), name) != directories_.end();
}

bool CreatedPaths::HasFile(const std::string& name) const {
  return std::find(files_.begin(), files_.end(), name) != files_.end();
}

void CreatedPaths::RemoveAll() const noexcept {
  if (folder_ < 0) return;
  for (const std::string& file : files_) RemoveFileAt(folder_, file.c_str());
  for (auto it = directories_.rbegin(); it != directories_.rend(); ++it)
    RemoveDirectoryAt(folder_, it->c_str());
  RemoveDirectoryAt(base_, folderName_.c_str());
}

void CreatedPaths::Forget() {
  TerminationSignalBlock block;
  base_ = -1;
  folder_ = -1;
  folderName_.clear();
  files_.clear();
  directories_.clear();
}

RunState& ProcessRunState() {
  // Deliberately never destroyed: static destructors run before an atexit
  // routine registered earlier, and the exit routine needs this state.
  static RunState* const state = new RunState();
  return *state;
}

int ReleaseRepeatedly(const std::function<bool()>& release) {
  constexpr int kMostReleaseCalls = 20;
  int calls = 0;
  while (calls < kMostReleaseCalls) {
    ++calls;
    if (!release()) break;
  }
  return calls;
}

void CleanUp(RunState& state, const Reporter& report) {
  if (state.ownerProcess != CurrentProcessId()) return;
  ReleaseRepeatedly([&state] { return state.interpreterLibrary.Release(); });

  if (!state.table) {
    report("Cannot read Table of Contents!\n");
    return;
  }
  const CreatedPaths& created = state.created;
  const int folder = created.Folder();
  const WalkResult walk = WalkTable(*state.table, [&created, folder](const TocEntry& entry) {
    // Only names that extraction accepted: any other name could point
    // outside the private folder. A name recorded as created is left to
    // RemoveAll below: removing it here too cost a failing call for every
    // extracted file.
    if (entry.kind == kKindBinary && folder >= 0 && IsSafeEntryName(entry.name) &&
        !created.HasFile(entry.name))
      RemoveFileAt(folder, entry.name.c_str());
    return true;
  });
  if (walk == WalkResult::Malformed) report("Cannot read Table of Contents!\n");
  // Anything recorded that the walk did not reach, then the subfolders and
  // the private directory itself.
  state.created.RemoveAll();
}

void CleanUpAtExit() {
  RunState& state = ProcessRunState();
  CleanUp(state, PrintToStderr);
  // A stop signal held back since the interpreter's end (the application
  // raises the one that stopped its run there, after its own clean-up) ends
  // the process now, by that signal, so that the caller sees how it ended.
  if (state.ownerProcess != CurrentProcessId()) return;
  if (const int held = HeldTerminationSignal(); held != 0) EndBySignal(held);
}

namespace {

RunState* signalState = nullptr;

void OnTerminationSignal(int signal) {
  if (signalState != nullptr && signalState->ownerProcess == CurrentProcessId())
    signalState->created.RemoveAll();
  EndBySignal(signal);
}

}  // namespace

void InstallSignalCleanup() {
  signalState = &ProcessRunState();
  InstallTerminationHandler(OnTerminationSignal);
}

}  // namespace vesk
