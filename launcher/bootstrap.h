// Starting the embedded interpreter and feeding it the package: the module
// entries, an import hook over each module archive, then the scripts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interpreter_api.h"
#include "package_format.h"
#include "self_file.h"

namespace vesk {

// Index of the last argument that is exactly "-v" (argv[0] included), or -1.
int FindVerboseArgument(int argc, char** argv);

// The script's sys.argv: selfPath, then argv[1..] without the verbose
// argument.
std::vector<std::string> ScriptArguments(const std::string& selfPath, int argc, char** argv,
                                         int verboseIndex);

// A bytes literal of the interpreter's language holding exactly `bytes`,
// every byte written as \xHH: quotes, backslashes, line ends and bytes that
// are no valid text all survive.
std::string BytesLiteral(std::string_view bytes);

// The statement that puts an import hook over the module archive at
// `archiveOffset` in the file `selfPath`. The path reaches the archive reader
// decoded the way the interpreter decodes every file name, so that opening
// it again gives back the same bytes.
std::string InstallStatement(const std::string& selfPath, std::int64_t archiveOffset);

// For a dotted module name a.b.c, the statement that makes the module a.b.c
// the attribute c of the module a.b; nothing for a name without a dot.
std::optional<std::string> BindingStatement(const std::string& moduleName);

// Everything the bootstrap works on.
struct BootstrapContext {
  const InterpreterApi& api;
  const TableOfContents& table;
  SelfFile& file;
  std::int64_t packageStart;
  const std::string& selfPath;
  const std::string& searchPath;  // the extraction directory, without its last "/"
  int argc;
  char** argv;
};

// Runs the interpreter over the package and returns the exit status: 0, or 1
// when a step or a script ended with an unhandled exception or a script could
// not be read, or -1 when a walk met a malformed record. A script that calls
// sys.exit ends the process from inside the interpreter instead.
int RunInterpreter(const BootstrapContext& context);

}  // namespace vesk
