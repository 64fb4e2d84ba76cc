#include "launcher_main.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "bootstrap.h"
#include "cleanup.h"
#include "console.h"
#include "extraction.h"
#include "interpreter_api.h"
#include "package_reader.h"
#include "platform.h"

namespace vesk {
namespace {

// Makes the run's private directory and records it before anything can be
// put in it; the termination signals wait until it is recorded.
bool MakeExtractionDir(CleanupState& cleanup, const std::string& base) {
  std::string error;
  std::optional<std::string> dir;
  {
    TerminationSignalBlock block;
    dir = MakePrivateDirectory(base, error);
    if (dir) cleanup.created.AddDirectory(*dir);
  }
  if (!dir) {
    PrintToStdout("Cannot create extraction folder in " + base + ": " + error + "\n");
    return false;
  }
  cleanup.extractionDir = *dir;
  return true;
}

// Loads the extracted interpreter library by its absolute path (never
// through the library search) and resolves its entry points. Nothing, after
// a message, when the library cannot be loaded.
std::optional<InterpreterApi> BindInterpreter(CleanupState& cleanup) {
  std::string error;
  if (!cleanup.interpreterLibrary.Load(cleanup.extractionDir + VESK_INTERPRETER_LIBRARY_NAME,
                                       error)) {
    PrintToStdout("Cannot load the interpreter library " VESK_INTERPRETER_LIBRARY_NAME ": " + error +
                  "\n");
    return std::nullopt;
  }
  const SharedLibrary& library = cleanup.interpreterLibrary;
  return BindInterpreterApi([&library](const char* name) { return library.FindSymbol(name); },
                            PrintToStdout);
}

}  // namespace

int LauncherMain(int argc, char** argv) {
  std::atexit(CleanUpAtExit);
  CleanupState& cleanup = ProcessCleanupState();
  cleanup.ownerProcess = CurrentProcessId();
  InstallSignalCleanup();

  const std::optional<std::string> executable = ExecutablePath();
  if (!executable) {
    PrintToStdout("System error - unable to load!");
    return -1;
  }
  const std::string& selfPath = *executable;
  const std::string temporaryDir = TemporaryDirectory();
  const std::string base = ChooseExtractionBase(selfPath, temporaryDir);

  std::optional<LoadedPackage> package = LoadPackage(selfPath, PrintToStdout);
  if (!package) return -1;
  cleanup.table = std::make_unique<TableOfContents>(std::move(package->table));

  if (!MakeExtractionDir(cleanup, base)) return -1;
  const std::string& extractionDir = cleanup.extractionDir;
  const WalkResult walk = WalkTable(*cleanup.table, [&](const TocEntry& entry) {
    if (entry.kind == kKindBinary)
      ExtractBinary(entry, package->file, package->packageStart, extractionDir, cleanup.created,
                    PrintToStdout);
    return true;
  });
  if (walk == WalkResult::Malformed) {
    PrintToStdout("Cannot read Table of Contents.\n");
    return -1;
  }

  std::optional<InterpreterApi> api = BindInterpreter(cleanup);
  if (!api) return -1;  // a tool that cannot start must not look like a success
  if (!api->HasEverythingTheBootstrapCalls()) return -1;  // the misses are reported
  const std::string searchPath = extractionDir.substr(0, extractionDir.size() - 1);
  const BootstrapContext context{*api,       *cleanup.table, package->file, package->packageStart,
                                 selfPath,   searchPath,     argc,          argv};
  return RunInterpreter(context);
}

}  // namespace vesk
