#include "cleanup.h"

#include <algorithm>

#include "extraction.h"

namespace vesk {

void CreatedPaths::AddFile(const std::string& path) {
  TerminationSignalBlock block;
  files_.push_back(path);
}

void CreatedPaths::AddDirectory(const std::string& path) {
  TerminationSignalBlock block;
  directories_.push_back(path);
}

bool CreatedPaths::HasDirectory(const std::string& path) const {
  return std::find(directories_.begin(), directories_.end(), path) != directories_.end();
}

void CreatedPaths::RemoveAll() const noexcept {
  for (const std::string& file : files_) RemoveFile(file.c_str());
  for (auto it = directories_.rbegin(); it != directories_.rend(); ++it)
    RemoveDirectory(it->c_str());
}

CleanupState& ProcessCleanupState() {
  // Deliberately never destroyed: static destructors run before an atexit
  // routine registered earlier, and the exit routine needs this state.
  static CleanupState* const state = new CleanupState();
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

void CleanUp(CleanupState& state, const Reporter& report) {
  if (state.ownerProcess != CurrentProcessId()) return;
  ReleaseRepeatedly([&state] { return state.interpreterLibrary.Release(); });

  if (!state.table) {
    report("Cannot read Table of Contents!\n");
    return;
  }
  const WalkResult walk = WalkTable(*state.table, [&state](const TocEntry& entry) {
    // Only names that extraction accepted: any other name joined to the
    // directory could point outside it.
    if (entry.kind == kKindBinary && !state.extractionDir.empty() &&
        IsSafeEntryName(entry.name))
      RemoveFile((state.extractionDir + entry.name).c_str());
    return true;
  });
  if (walk == WalkResult::Malformed) report("Cannot read Table of Contents!\n");
  // Anything recorded that the walk did not reach, then the subfolders and
  // the private directory itself.
  state.created.RemoveAll();
}

void CleanUpAtExit() { CleanUp(ProcessCleanupState(), PrintToStdout); }

namespace {

CleanupState* signalState = nullptr;

void OnTerminationSignal(int signal) {
  if (signalState != nullptr && signalState->ownerProcess == CurrentProcessId())
    signalState->created.RemoveAll();
  EndBySignal(signal);
}

}  // namespace

void InstallSignalCleanup() {
  signalState = &ProcessCleanupState();
  InstallTerminationHandler(OnTerminationSignal);
}

}  // namespace vesk
