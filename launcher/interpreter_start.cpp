// The only part of the launcher that uses the interpreter's headers: the
// configuration structures are laid out by the release the package carries.
#include <Python.h>

#include "interpreter_start.h"

namespace vesk {
namespace {

// The address bound by name, as the function type the C API declares
// (named through decltype only: the launcher never links the interpreter).
template <typename Function>
Function* As(void* address) {
  return reinterpret_cast<Function*>(address);
}

std::string Reason(const PyStatus& status) {
  std::string reason = status.func != nullptr ? std::string(status.func) + ": " : std::string();
  return reason + (status.err_msg != nullptr ? status.err_msg : "unknown error");
}

// Releases the configuration's strings whatever way the start ends.
class ConfigHolder {
 public:
  explicit ConfigHolder(const InterpreterApi::StartFunctions& f) : f_(f) {
    As<decltype(PyConfig_InitIsolatedConfig)>(f_.PyConfig_InitIsolatedConfig)(&config_);
  }
  ~ConfigHolder() { As<decltype(PyConfig_Clear)>(f_.PyConfig_Clear)(&config_); }
  ConfigHolder(const ConfigHolder&) = delete;
  ConfigHolder& operator=(const ConfigHolder&) = delete;
  PyConfig& Get() { return config_; }

 private:
  const InterpreterApi::StartFunctions& f_;
  PyConfig config_;
};

}  // namespace

bool StartIsolatedInterpreter(const InterpreterApi& api, const StartSettings& settings,
                              std::string& error) {
  const InterpreterApi::StartFunctions& f = api.start;
  const auto failed = [&](const PyStatus& status) {
    if (!As<decltype(PyStatus_Exception)>(f.PyStatus_Exception)(status)) return false;
    error = Reason(status);
    return true;
  };

  PyPreConfig preConfig;
  As<decltype(PyPreConfig_InitIsolatedConfig)>(f.PyPreConfig_InitIsolatedConfig)(&preConfig);
  // Names and arguments are bytes to the application: in UTF-8 mode no
  // locale needs a codec to start, and undecodable bytes round-trip.
  preConfig.utf8_mode = 1;
  preConfig.configure_locale = 1;  // LC_CTYPE from the user, as any program
  if (failed(As<decltype(Py_PreInitialize)>(f.Py_PreInitialize)(&preConfig))) return false;

  ConfigHolder holder(f);
  PyConfig& config = holder.Get();
  config.site_import = 0;
  // The standard modules the library holds frozen (os, stat, ...) come from
  // it: the module archive leaves them out.
  config.use_frozen_modules = 1;
  config.verbose = settings.verbose ? 1 : 0;
  config.pathconfig_warnings = 0;
  // As a plain start would: Ctrl-C becomes KeyboardInterrupt, a closed pipe
  // an error instead of a silent end.
  config.install_signal_handlers = 1;
  const auto setBytes = [&](wchar_t** field, const std::string& value) {
    return !failed(As<decltype(PyConfig_SetBytesString)>(f.PyConfig_SetBytesString)(&config, field,
                                                                          value.c_str()));
  };
  // The home as well as the search path: with both given, the interpreter
  // computes neither, so it reads no file to find them.
  if (!setBytes(&config.program_name, settings.programName) ||
      !setBytes(&config.home, settings.searchPath))
    return false;
  wchar_t* searchPath = As<decltype(Py_DecodeLocale)>(f.Py_DecodeLocale)(settings.searchPath.c_str(), nullptr);
  if (searchPath == nullptr) {
    error = "cannot decode the module search path";
    return false;
  }
  config.module_search_paths_set = 1;
  const PyStatus appended =
      As<decltype(PyWideStringList_Append)>(f.PyWideStringList_Append)(&config.module_search_paths, searchPath);
  As<decltype(PyMem_RawFree)>(f.PyMem_RawFree)(searchPath);
  if (failed(appended)) return false;
  return !failed(As<decltype(Py_InitializeFromConfig)>(f.Py_InitializeFromConfig)(&config));
}

}  // namespace vesk
