// The launcher's main routine: finds the package in its own file, extracts
// the binary entries, then binds and runs the embedded interpreter.
#pragma once

namespace vesk {

// Returns the process's exit status; -1 after a failure it has reported.
int LauncherMain(int argc, char** argv);

}  // namespace vesk
