// Starting the embedded interpreter in its isolated form: nothing beside the
// executable and nothing in the environment configures it.
#pragma once

#include <string>

#include "interpreter_api.h"

namespace vesk {

struct StartSettings {
  std::string programName;  // the executable's full path
  std::string searchPath;   // the one directory modules are imported from
  bool verbose = false;     // trace imports (the launcher's -v)
};

// Starts the interpreter: isolated (no PYTHON* variable, no user site, no
// site module), in UTF-8 mode (every locale starts, names stay bytes), with
// `searchPath` as its whole module search path and home, so that it never
// looks for configuration files (._pth, pyvenv.cfg, pybuilddir.txt) or a
// standard library tree anywhere. False with the interpreter's own reason
// when it refuses to start.
bool StartIsolatedInterpreter(const InterpreterApi& api, const StartSettings& settings,
                              std::string& error);

}  // namespace vesk
