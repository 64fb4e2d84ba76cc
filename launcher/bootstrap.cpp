#include "bootstrap.h"

#include <algorithm>
#include <cstring>

#include "console.h"
#include "entry_reader.h"
#include "interpreter_start.h"

namespace vesk {

int FindVerboseArgument(int argc, char** argv) {
  int index = -1;
  for (int i = 0; i < argc; ++i)
    if (std::strcmp(argv[i], "-v") == 0) index = i;
  return index;
}

std::vector<std::string> ScriptArguments(const std::string& selfPath, int argc, char** argv,
                                         int verboseIndex) {
  std::vector<std::string> arguments{selfPath};
  for (int i = 1; i < argc; ++i)
    if (i != verboseIndex) arguments.emplace_back(argv[i]);
  return arguments;
}

std::string BytesLiteral(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string literal = "b'";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    literal += "\\x";
    literal += kHex[byte >> 4];
    literal += kHex[byte & 0x0F];
  }
  return literal + "'";
}

std::string InstallStatement(const std::string& selfPath, std::int64_t archiveOffset) {
  return "import sys, imputil, archive_rt\n"
         "imputil.FuncImporter(archive_rt.ZlibArchive(" +
         BytesLiteral(selfPath) +
         ".decode(sys.getfilesystemencoding(), sys.getfilesystemencodeerrors()), " +
         std::to_string(archiveOffset) + ").get_code).install()\n";
}

std::optional<std::string> BindingStatement(const std::string& moduleName) {
  const std::size_t dot = moduleName.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  // Names are decoded as the interpreter decodes the name it registers the
  // module under (UTF-8), and written as literals, so no name can change the
  // statement.
  const auto name = [](std::string_view text) { return BytesLiteral(text) + ".decode()"; };
  return "setattr(__import__('sys').modules[" + name(std::string_view(moduleName).substr(0, dot)) +
         "], " + name(std::string_view(moduleName).substr(dot + 1)) +
         ", __import__('sys').modules[" + name(moduleName) + "])\n";
}

namespace {

// Anything the interpreter writes to its two streams is flushed before the
// launcher reports, so that the messages appear in the order they happened.
constexpr const char* kFlushStatement =
    "try:\n"
    "    __import__('sys').stdout.flush()\n"
    "except Exception:\n"
    "    pass\n"
    "try:\n"
    "    __import__('sys').stderr.flush()\n"
    "except Exception:\n"
    "    pass\n";

// Ctrl-C belongs to the launcher while it extracts and starts the
// interpreter (its handler removes the extracted files and ends the
// process). From here on it becomes the interpreter's KeyboardInterrupt, so
// that a script can stop cleanly and remove what it was writing; the exit
// routine still removes the extracted files. An interrupt the user's shell
// told the process to ignore stays ignored. Built-in modules only: nothing
// else can be imported yet.
constexpr const char* kInterruptToInterpreter =
    "(lambda s: s.getsignal(s.SIGINT) is None"
    " and s.signal(s.SIGINT, s.default_int_handler))(__import__('_signal'))";

// When the interpreter ends it gives the signals it handled their default
// action back, before the launcher's clean-up has removed the private folder:
// a stop signal then would kill the process and leave the folder behind. So
// from the interpreter's exit on the stop signals wait; once the folder is
// gone, the exit routine ends the process by the first that waits.
constexpr const char* kHoldStopsAtExit =
    "(lambda s, a: a.register(s.pthread_sigmask, s.SIG_BLOCK,"
    " (s.SIGINT, s.SIGTERM, s.SIGHUP, s.SIGQUIT)))"
    "(__import__('_signal'), __import__('atexit'))";

// The script runs through this, in the main module. A script that ends by
// a SystemExit whose `finalise` is False, with an int status of 0 to 255
// (one the process gives as it is), says that it has flushed and closed
// everything it owns: once the interpreter's exit functions have run (the
// stop signals then wait, see kHoldStopsAtExit) and the standard streams
// are flushed, its status is kept under kEndStatusName
// and the launcher ends the process with it, without the interpreter's
// finalisation (a sixth of a short run's instructions); the launcher's exit
// routine still runs. Any other SystemExit is left to the interpreter, as
// before. Another exception is printed as the interpreter prints one that
// ends a script, without this function's frame (the script's traceback
// stays as it would be), and kScriptFailedName marks the failure.
constexpr const char* kEndStatusName = "__vesk_end_status__";
constexpr const char* kScriptFailedName = "__vesk_script_failed__";
const std::string kScriptRunner =
    "def __vesk_ends_finished__(end):\n"
    "    if getattr(end, 'finalise', True) is not False or type(end.code) is not int:\n"
    "        return False\n"
    "    if not 0 <= end.code <= 255:\n"
    "        return False\n"
    "    __import__('atexit')._run_exitfuncs()\n"
    "    sys = __import__('sys')\n"
    "    try:\n"
    "        for stream in (sys.stdout, sys.stderr):\n"
    "            if stream is not None:\n"
    "                stream.flush()\n"
    "    except Exception:\n"
    "        return False\n"
    "    return True\n"
    "def __vesk_run_script__(text):\n"
    "    try:\n"
    "        exec(text, globals())\n"
    "    except SystemExit as end:\n"
    "        if not __vesk_ends_finished__(end):\n"
    "            raise\n"
    "        globals()['" + std::string(kEndStatusName) + "'] = end.code\n"
    "    except BaseException as error:\n"
    "        __import__('sys').excepthook(type(error), error, error.__traceback__.tb_next)\n"
    "        globals()['" + std::string(kScriptFailedName) + "'] = True\n";

// One reference to an interpreter object, given up when it goes.
class ObjectRef {
 public:
  ObjectRef(const InterpreterApi& api, PyObject* object) : api_(api), object_(object) {}
  ~ObjectRef() {
    if (object_ != nullptr) api_.Py_DecRef(object_);
  }
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  PyObject* Get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  const InterpreterApi& api_;
  PyObject* object_;
};

class Bootstrap {
 public:
  explicit Bootstrap(const BootstrapContext& context) : c_(context), api_(context.api) {}

  int Run() {
    const int verboseIndex = FindVerboseArgument(c_.argc, c_.argv);
    std::string error;
    if (!StartIsolatedInterpreter(api_, {c_.selfPath, c_.searchPath, verboseIndex >= 0}, error)) {
      PrintToStderr("Cannot start the interpreter: " + error + "\n");
      return -1;
    }
    return RunInitialised(verboseIndex);
  }

 private:
  int RunInitialised(int verboseIndex) {
    // One text, compiled and run at once: each run of program text costs
    // the interpreter a compilation of its own.
    RunStatement(std::string(kInterruptToInterpreter) + "\n" + kHoldStopsAtExit + "\n" +
                 "import sys; del sys.path[1:]\n" + kScriptRunner);
    SetScriptArguments(verboseIndex);
    if (!RunWalks()) return -1;  // the interpreter is left as it is
    if (endStatus_) return *endStatus_;  // the script has closed all it owns
    api_.Py_Finalize();
    return failed_ ? 1 : 0;
  }

  // The three walks; false when one meets a malformed record.
  bool RunWalks() {
    {
      ObjectRef marshal(api_, Checked(api_.PyImport_ImportModule("marshal")));
      PyObject* loads = nullptr;  // borrowed from the module, which stays referenced
      if (marshal) loads = api_.PyDict_GetItemString(api_.PyModule_GetDict(marshal.Get()), "loads");
      // Not closing. The launcher positions the file object itself (its seek
      // also drops what its buffer holds), never the descriptor under it.
      ObjectRef moduleFile(api_, Checked(api_.PyFile_FromFd(c_.file.Descriptor(),
                                                            c_.selfPath.c_str(), "rb", -1, nullptr,
                                                            nullptr, nullptr, 0)));
      ObjectRef seek(api_, moduleFile ? Checked(BoundMethod(moduleFile.Get(), "seek")) : nullptr);
      ObjectRef read(api_, moduleFile ? Checked(BoundMethod(moduleFile.Get(), "read")) : nullptr);
      const bool walked = Walk([&](const TocEntry& entry) {
        if (entry.kind == kKindModule || entry.kind == kKindModuleAlt)
          LoadModuleEntry(entry, loads, seek.Get(), read.Get());
      });
      if (!walked) return false;
    }
    return Walk([&](const TocEntry& entry) {
             if (entry.kind == kKindArchive) InstallArchiveImporter(entry);
           }) &&
           Walk([&](const TocEntry& entry) {
             // A script that ended the run ends it: no later one runs.
             if (entry.kind == kKindScript && !endStatus_) RunScriptEntry(entry);
           });
  }

  template <typename Visit>
  bool Walk(Visit visit) {
    const WalkResult result = WalkTable(c_.table, [&visit](const TocEntry& entry) {
      visit(entry);
      return true;
    });
    if (result == WalkResult::Complete) return true;
    Report("Cannot read Table of Contents.\n");
    return false;
  }

  void SetScriptArguments(int verboseIndex) {
    ObjectRef list(api_, Checked(api_.PyList_New(0)));
    if (!list) return;
    for (const std::string& argument :
         ScriptArguments(c_.selfPath, c_.argc, c_.argv, verboseIndex)) {
      ObjectRef item(api_, Checked(api_.PyUnicode_DecodeFSDefault(argument.c_str())));
      if (item && api_.PyList_Append(list.Get(), item.Get()) != 0) ReportPendingError();
    }
    ObjectRef sys(api_, Checked(api_.PyImport_ImportModule("sys")));
    if (sys && api_.PyObject_SetAttrString(sys.Get(), "argv", list.Get()) != 0) ReportPendingError();
  }

  // getattr(object, name), through the built-in function: the interpreter
  // calls the launcher binds are enough for it. Null after an error.
  PyObject* BoundMethod(PyObject* object, const char* name) {
    ObjectRef builtins(api_, api_.PyImport_ImportModule("builtins"));
    if (!builtins) return nullptr;
    PyObject* getattr = api_.PyDict_GetItemString(api_.PyModule_GetDict(builtins.Get()), "getattr");
    if (getattr == nullptr) return nullptr;
    return api_.PyObject_CallFunction(getattr, "Os", object, name);
  }

  // The entry's code object is read in one piece, then unmarshalled from
  // memory: marshal reading from a file object asks it for every item
  // separately, thousands of calls (a sixteenth of a start for the two
  // runtime modules).
  void LoadModuleEntry(const TocEntry& entry, PyObject* loads, PyObject* seek, PyObject* read) {
    if (loads == nullptr || seek == nullptr || read == nullptr) {
      failed_ = true;
      return;
    }
    // Past the entry's header to its code object.
    const std::int64_t position =
        c_.packageStart + entry.dataOffset + static_cast<std::int64_t>(kModuleHeaderSize);
    const std::int64_t codeLength =
        static_cast<std::int64_t>(entry.storedLength) - static_cast<std::int64_t>(kModuleHeaderSize);
    if (position < 0 || codeLength < 0) {
      Report("Cannot read " + entry.name + " from the package\n");
      failed_ = true;
      return;
    }
    ObjectRef moved(api_, Checked(api_.PyObject_CallFunction(seek, "L", static_cast<long long>(position))));
    if (!moved) return;
    ObjectRef data(api_, Checked(api_.PyObject_CallFunction(read, "L", static_cast<long long>(codeLength))));
    if (!data) return;
    ObjectRef code(api_, Checked(api_.PyObject_CallFunction(loads, "O", data.Get())));
    if (!code) return;
    ObjectRef module(api_, Checked(api_.PyImport_ExecCodeModule(entry.name.c_str(), code.Get())));
    if (const std::optional<std::string> binding = BindingStatement(entry.name))
      RunStatement(*binding);
  }

  void InstallArchiveImporter(const TocEntry& entry) {
    RunStatement(InstallStatement(c_.selfPath, c_.packageStart + entry.dataOffset));
  }

  void RunScriptEntry(const TocEntry& entry) {
    const std::optional<EntryContent> content =
        ReadEntry(entry, c_.file, c_.packageStart, [this](std::string_view text) { Report(text); });
    if (!content) {
      failed_ = true;  // the script did not run: the run cannot count as a success
      return;
    }
    // The text ends at its closing NUL, and at the end of the content
    // whatever it holds.
    const std::string text(content->begin(),
                           std::find(content->begin(), content->end(), kScriptEnd));
    RunStatement("__vesk_run_script__(" + BytesLiteral(text) + ".decode())\n");
    if (MainModuleValue(kScriptFailedName) != nullptr) failed_ = true;
    endStatus_ = EndStatus();
  }

  // A name of the main module, borrowed (the module holds it); null when
  // it is not there.
  PyObject* MainModuleValue(const char* name) {
    ObjectRef main(api_, api_.PyImport_ImportModule("__main__"));
    if (!main) return nullptr;
    return api_.PyDict_GetItemString(api_.PyModule_GetDict(main.Get()), name);
  }

  // The status a script that ended finished left under kEndStatusName.
  std::optional<int> EndStatus() {
    PyObject* status = MainModuleValue(kEndStatusName);
    if (status == nullptr) return std::nullopt;
    // An int of 0 to 255 (kScriptRunner checks it): the call cannot fail.
    return static_cast<int>(api_.PyLong_AsLong(status));
  }

  // Runs program text in the main module; the interpreter prints the
  // traceback of an exception that ends it.
  void RunStatement(const std::string& text) {
    if (api_.PyRun_SimpleString(text.c_str()) != 0) failed_ = true;
  }

  // A null result means the call raised: the pending error is reported.
  PyObject* Checked(PyObject* result) {
    if (result == nullptr) ReportPendingError();
    return result;
  }

  // The interpreter prints the pending error (which also clears it), so the
  // next call does not start with it pending; the run has failed.
  void ReportPendingError() {
    api_.PyErr_Print();
    failed_ = true;
  }

  void Report(std::string_view text) {
    api_.PyRun_SimpleString(kFlushStatement);
    PrintToStderr(text);
  }

  const BootstrapContext& c_;
  const InterpreterApi& api_;
  bool failed_ = false;
  std::optional<int> endStatus_;  // set when a script ended the run finished
};

}  // namespace

int RunInterpreter(const BootstrapContext& context) { return Bootstrap(context).Run(); }

}  // namespace vesk
