// Writing binary entries into the run's private extraction directory.
#pragma once

#include <cstdint>
#include <string>

#include "cleanup.h"
#include "console.h"
#include "package_format.h"
#include "self_file.h"

namespace vesk {

// The executable's directory: `selfPath` up to and including its last "/",
// empty when it holds none.
std::string DirectoryOf(const std::string& selfPath);

// Where the private extraction directory is made: the executable's own
// directory when both it and the executable may be written, else the
// temporary directory. The module search path cannot name a directory whose
// path holds its separator ":", so such a directory is passed over too.
std::string ChooseExtractionBase(const std::string& selfPath, const std::string& temporaryDir);

// A binary entry's name must stay inside the extraction directory: relative,
// "/" only between non-empty components, no component "." or "..".
bool IsSafeEntryName(const std::string& name);

// Writes the entry's content to extractionDir + name (creating the
// subfolders its name holds), recording every path in `created` before it
// exists. Failures are reported and leave the run going.
void ExtractBinary(const TocEntry& entry, SelfFile& file, std::int64_t packageStart,
                   const std::string& extractionDir, CreatedPaths& created,
                   const Reporter& report);

}  // namespace vesk
