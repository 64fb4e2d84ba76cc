// The interpreter binding and the bootstrap's pure parts: argument handling
// and the statements handed to the interpreter.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bootstrap.h"
#include "interpreter_api.h"
#include "test_support.h"

namespace vesk {
namespace {

using testing::MessageLog;

// argv as the process receives it.
struct Argv {
  explicit Argv(std::vector<std::string> words) : storage(std::move(words)) {
    // The pointers lead into the strings of `storage`, which must therefore stay unchanged once
    // they are taken.
    for (std::string& word : storage) pointers.push_back(word.data());
  }
  int Count() const { return static_cast<int>(pointers.size()); }
  // Unlike the argv of a real process, the array has no null pointer at its end, so readers must
  // go by Count().
  char** Get() { return pointers.data(); }
  std::vector<std::string> storage;
  std::vector<char*> pointers;
};

struct ArgumentCase {
  std::vector<std::string> argv;
  // Position in argv, counting argv[0], or -1 when there is no exact "-v".
  int verboseIndex;
  std::vector<std::string> scriptArguments;  // after the executable's path
};

TEST(ScriptArguments, DropOnlyTheLastExactDashV) {
  // For prog -r -v docs the index is 2 and "-r" and "docs" remain. With two "-v" the later one,
  // index 2, is dropped and the earlier is passed on. A "-v" in argv[0] is found as well, at index
  // 0.
  const std::vector<ArgumentCase> cases = {
      {{"prog"}, -1, {}},
      {{"prog", "-r", "-v", "docs"}, 2, {"-r", "docs"}},
      {{"prog", "-v", "-v"}, 2, {"-v"}},
      {{"prog", "-V", "-vv", "--v", "v", "-v "}, -1, {"-V", "-vv", "--v", "v", "-v "}},
      {{"-v"}, 0, {}},
      {{"-v", "x"}, 0, {"x"}},
  };
  for (const ArgumentCase& c : cases) {
    std::string words;
    // The quotes make an argument such as "-v " with its trailing space recognisable in a failure
    // message.
    for (const std::string& word : c.argv) words += " \"" + word + "\"";
    SCOPED_TRACE("argv" + words);
    Argv argv(c.argv);
    const int index = FindVerboseArgument(argv.Count(), argv.Get());
    EXPECT_EQ(index, c.verboseIndex);
    // The executable's path takes the place of argv[0], whatever argv[0] held.
    std::vector<std::string> expected{"/full/path/prog"};
    expected.insert(expected.end(), c.scriptArguments.begin(), c.scriptArguments.end());
    EXPECT_EQ(ScriptArguments("/full/path/prog", argv.Count(), argv.Get(), index), expected);
  }
}

TEST(BytesLiteral, EscapesEveryByte) {
  EXPECT_EQ(BytesLiteral(""), "b''");
  // The explicit length of 7 keeps the final NUL, which a plain C string would lose. Even the
  // harmless "a" is escaped, as \x61.
  EXPECT_EQ(BytesLiteral(std::string("a'\"\\\n\xff\0", 7)),
            "b'\\x61\\x27\\x22\\x5c\\x0a\\xff\\x00'");
}

TEST(InstallStatement, PassesThePathAsBytesDecodedLikeFileNames) {
  // The quote in the path arrives as \x27, so it cannot end the literal it stands in.
  EXPECT_EQ(InstallStatement("/a'b", 350343),
            "import sys, imputil, archive_rt\n"
            "imputil.FuncImporter(archive_rt.ZlibArchive(b'\\x2f\\x61\\x27\\x62'"
            ".decode(sys.getfilesystemencoding(), sys.getfilesystemencodeerrors()), 350343)"
            ".get_code).install()\n");
}

TEST(BindingStatement, BindsTheLastComponentToItsPackage) {
  // A name without a dot has no package to be bound to, so there is no statement.
  EXPECT_FALSE(BindingStatement("imputil"));
  EXPECT_EQ(BindingStatement("a.b"),
            "setattr(__import__('sys').modules[b'\\x61'.decode()], b'\\x62'.decode(), "
            "__import__('sys').modules[b'\\x61\\x2e\\x62'.decode()])\n");
  // No length limit: a long name is handled like a short one.
  const std::string longName = std::string(200, 'p') + "." + std::string(100, 'm');
  const std::optional<std::string> statement = BindingStatement(longName);
  ASSERT_TRUE(statement);
  // Each byte of a name takes four characters, as in \x70. The package (200), the last component
  // (100) and the full name with its dot (301) each occur once, adding 4 * 601 = 2404 characters
  // to the fixed text.
  EXPECT_EQ(statement->size(), std::string("setattr(__import__('sys').modules[b''.decode()], b''.decode(), "
                                           "__import__('sys').modules[b''.decode()])\n")
                                       .size() +
                                   4 * (200 + 100 + 301));
}

// Every name the binder may look up, in the order it looks them up.
const std::vector<std::string> kNamesInOrder = {
    "Py_Initialize",           "Py_Finalize",
    "Py_CompileString",        "PyImport_ExecCodeModule",
    "PyRun_SimpleString",      "PySys_SetArgv",
    "Py_SetProgramName",       "PyImport_ImportModule",
    "PyObject_SetAttrString",  "PyList_New",
    "PyList_Append",           "PyUnicode_DecodeFSDefault",
    "PyFile_FromFd",           "PyObject_CallFunction",
    "PyModule_GetDict",        "PyDict_GetItemString",
    "PyErr_Print",             "Py_DecRef",
    "PyLong_AsLong",
    "PyPreConfig_InitIsolatedConfig", "Py_PreInitialize",
    "PyConfig_InitIsolatedConfig",    "PyConfig_SetBytesString",
    "Py_DecodeLocale",         "PyWideStringList_Append",
    "PyMem_RawFree",           "Py_InitializeFromConfig",
    "PyConfig_Clear",          "PyStatus_Exception"};

// Looked up only, for the message a library lacking them gives: the
// interpreter is started from an isolated configuration instead.
const std::set<std::string> kLookedUpOnly = {"Py_Initialize", "Py_CompileString", "PySys_SetArgv",
                                             "Py_SetProgramName"};

// A lookup over a library that exports every name but `missing`.
struct FakeLibrary {
  std::set<std::string> missing;
  std::vector<std::string> asked;
  // Its address stands for every function found; it is only compared, not called.
  int dummy = 0;
  // The returned lookup holds `this`, so the library must outlive it.
  SymbolLookup Lookup() {
    return [this](const char* name) -> void* {
      // Noted before the answer is chosen, so missing names are recorded too.
      asked.emplace_back(name);
      return missing.count(name) != 0 ? nullptr : &dummy;
    };
  }
};

TEST(BindInterpreterApi, ResolvesEveryNameInOrderSilentlyWhenAllAreThere) {
  FakeLibrary library;
  MessageLog log;
  const InterpreterApi api = BindInterpreterApi(library.Lookup(), log.Receiver());
  // Comparing the whole list also rules out names asked for twice.
  EXPECT_EQ(library.asked, kNamesInOrder);
  EXPECT_EQ(log.text, "");
  EXPECT_TRUE(api.HasEverythingTheBootstrapCalls());
  EXPECT_EQ(api.start.Py_InitializeFromConfig, &library.dummy);
}

TEST(BindInterpreterApi, ReportsMissingFunctionsOnOneLine) {
  FakeLibrary library;
  library.missing = {"Py_CompileString", "PySys_SetArgv", "PyList_New", "Py_PreInitialize"};
  MessageLog log;
  const InterpreterApi api = BindInterpreterApi(library.Lookup(), log.Receiver());
  // The messages follow the order of lookup, with no separator or line end between them.
  EXPECT_EQ(log.text,
            "Cannot GetProcAddress for Py_CompileString"
            "Cannot GetProcAddress for PySys_SetArgv"
            "Cannot GetProcAddress for PyList_New"
            "Cannot GetProcAddress for Py_PreInitialize");
  EXPECT_EQ(api.PyList_New, nullptr);
  EXPECT_EQ(api.start.Py_PreInitialize, nullptr);
  // PyList_New or Py_PreInitialize alone would be enough for this; the other two missing names are
  // in kLookedUpOnly.
  EXPECT_FALSE(api.HasEverythingTheBootstrapCalls());
}

TEST(BindInterpreterApi, NamesThatAreNeverCalledDoNotStopTheBootstrap) {
  FakeLibrary library;
  library.missing = kLookedUpOnly;
  MessageLog log;
  EXPECT_TRUE(BindInterpreterApi(library.Lookup(), log.Receiver()).HasEverythingTheBootstrapCalls());
}

TEST(BindInterpreterApi, EachNeededFunctionIsRequired) {
  // One name is missing at a time, so that no other gap can hide a function the check forgot.
  for (const std::string& name : kNamesInOrder) {
    if (kLookedUpOnly.count(name) != 0) continue;
    FakeLibrary library;
    library.missing = {name};
    MessageLog log;
    EXPECT_FALSE(BindInterpreterApi(library.Lookup(), log.Receiver()).HasEverythingTheBootstrapCalls())
        << name;
    EXPECT_EQ(log.text, "Cannot GetProcAddress for " + name);
  }
}

}  // namespace
}  // namespace vesk
