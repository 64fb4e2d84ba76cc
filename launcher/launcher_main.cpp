#include "launcher_main.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bootstrap.h"
#include "cleanup.h"
#include "console.h"
#include "extraction.h"
#include "interpreter_api.h"
#include "package_reader.h"
#include "platform.h"

namespace vesk {
namespace {

// Makes the run's private folder in the first of `candidates` that serves
// and records it before anything can be put in it; the termination signals
// wait until it is recorded. Then removes the folders that killed runs of
// this user left in the same place. The candidate used leaves the list.
std::optional<ExtractionTarget> MakeExtractionFolder(RunState& cleanup,
                                                     std::vector<std::string>& candidates,
                                                     const Reporter& report) {
  std::string failedBase, error, folderName;
  bool inMemory = false;
  {
    TerminationSignalBlock block;
    std::optional<ExtractionPlace> place = MakeExtractionPlace(candidates, failedBase, error);
    if (place) {
      candidates.erase(std::find(candidates.begin(), candidates.end(), place->candidate));
      cleanup.created.SetFolder(place->base.handle.Get(), place->folder.handle.Get(),
                                place->folder.name);
      cleanup.extractionDir = place->base.path + place->folder.name + "/";
      cleanup.baseHandle = std::move(place->base.handle);
      cleanup.folderHandle = std::move(place->folder.handle);
      folderName = place->folder.name;
      inMemory = place->inMemory;
    }
  }
  if (!cleanup.folderHandle.IsOpen()) {
    report("Cannot create extraction folder in " + failedBase + ": " + error + "\n");
    return std::nullopt;
  }
  RemoveAbandonedFolders(cleanup.baseHandle.Get(), folderName);
  return ExtractionTarget{cleanup.folderHandle.Get(), inMemory, &cleanup.memoryFiles};
}

// Gives up a private folder that could not take the entries (a full file
// system): removes what was written there and forgets it.
void GiveUpFolder(RunState& cleanup) {
  TerminationSignalBlock block;
  cleanup.created.RemoveAll();
  cleanup.created.Forget();
  cleanup.memoryFiles.clear();
  cleanup.folderHandle = FileDescriptor();
  cleanup.baseHandle = FileDescriptor();
  cleanup.extractionDir.clear();
}

// Writes every binary entry into the target; the first that cannot be
// written whole and checked stops the walk.
Extraction ExtractBinaries(RunState& cleanup, LoadedPackage& package,
                           const std::vector<std::uint32_t>& checkValues,
                           const ExtractionTarget& target, const Reporter& report) {
  std::size_t checkIndex = 0;
  Extraction result = Extraction::Done;
  WalkTable(*cleanup.table, [&](const TocEntry& entry) {
    if (!HasCheckValue(entry.kind)) return true;
    const std::uint32_t expected = checkValues[checkIndex++];
    if (entry.kind != kKindBinary) return true;
    result = ExtractBinary(entry, expected, package.file, package.packageStart, target,
                           cleanup.created, report);
    return result == Extraction::Done;
  });
  return result;
}

// Loads the extracted interpreter library by its absolute path (never
// through the library search) and resolves its entry points. Nothing, after
// a message, when the library cannot be loaded.
std::optional<InterpreterApi> BindInterpreter(RunState& cleanup) {
  std::string error;
  if (!cleanup.interpreterLibrary.Load(cleanup.extractionDir + VESK_INTERPRETER_LIBRARY_NAME,
                                       error)) {
    PrintToStderr("Cannot load the interpreter library " VESK_INTERPRETER_LIBRARY_NAME ": " + error +
                  "\n");
    return std::nullopt;
  }
  const SharedLibrary& library = cleanup.interpreterLibrary;
  return BindInterpreterApi([&library](const char* name) { return library.FindSymbol(name); },
                            PrintToStderr);
}

}  // namespace

int LauncherMain(int argc, char** argv) {
  std::atexit(CleanUpAtExit);
  RunState& cleanup = ProcessRunState();
  cleanup.ownerProcess = CurrentProcessId();
  InstallSignalCleanup();

  const std::optional<std::string> executable = ExecutablePath();
  if (!executable) {
    PrintToStderr("System error - unable to load!");
    return -1;
  }
  const std::string& selfPath = *executable;

  std::optional<LoadedPackage> package = LoadPackage(selfPath, PrintToStderr);
  if (!package) return -1;
  cleanup.table = std::make_unique<TableOfContents>(std::move(package->table));

  const std::optional<std::vector<std::uint32_t>> checkValues =
      ReadCheckValues(*cleanup.table, package->file, package->packageStart, PrintToStderr);
  if (!checkValues) return -1;
  // The modules, the module archive and the scripts are read where they lie
  // in the package once the interpreter runs: each is checked before a
  // folder is made or a byte of it is used.
  if (!CheckEntriesReadInPlace(*cleanup.table, *checkValues, package->file,
                               package->packageStart, PrintToStderr))
    return -1;

  // A folder whose file system cannot take the entries is given up for the
  // next place; a damaged entry stops the run. Nothing is loaded from a
  // folder whose extraction failed, which the exit routine removes. Of the
  // places tried, the last failure is said, and only when none served.
  std::vector<std::string> candidates = CandidateBases();
  std::string placeFailure;
  for (;;) {
    std::string said;
    const Reporter collect = [&said](std::string_view text) { said += text; };
    const std::optional<ExtractionTarget> target = MakeExtractionFolder(cleanup, candidates, collect);
    if (!target) {
      PrintToStderr(placeFailure.empty() ? said : placeFailure);
      return -1;
    }
    const Extraction extraction = ExtractBinaries(cleanup, *package, *checkValues, *target, collect);
    if (extraction == Extraction::Done) break;
    if (extraction == Extraction::Damaged || candidates.empty()) {
      PrintToStderr(said);
      return -1;
    }
    placeFailure = said;
    GiveUpFolder(cleanup);
  }
  const std::string& extractionDir = cleanup.extractionDir;

  std::optional<InterpreterApi> api = BindInterpreter(cleanup);
  if (!api) return -1;  // a tool that cannot start must not look like a success
  if (!api->HasEverythingTheBootstrapCalls()) return -1;  // the misses are reported
  if (!HasEntryOfKind(*cleanup.table, kKindScript)) {
    PrintToStderr("The package holds no script to run\n");
    return -1;
  }
  const std::string searchPath = extractionDir.substr(0, extractionDir.size() - 1);
  const BootstrapContext context{*api,       *cleanup.table, package->file, package->packageStart,
                                 selfPath,   searchPath,     argc,          argv};
  return RunInterpreter(context);
}

}  // namespace vesk
