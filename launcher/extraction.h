// The run's private extraction folder, and writing binary entries into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cleanup.h"
#include "console.h"
#include "package_format.h"
#include "platform.h"
#include "self_file.h"

namespace vesk {

// What the launcher names its private folders: this, then kPrivateFolderDigits
// hexadecimal digits in lower case. Defined once, in app/vesk/ownfiles.py,
// which the build reads (cmake/VeskOwnNames.cmake): the application
// recognises the same names as the tool's own.
inline constexpr const char* kPrivateFolderPrefix = VESK_PRIVATE_FOLDER_PREFIX;
inline constexpr std::size_t kPrivateFolderDigits = VESK_PRIVATE_FOLDER_DIGITS;

// Where a private folder may be made, in the order they are tried: the
// temporary directory ($TMPDIR, then /tmp/), the user's runtime directory.
// Never the executable's own directory: a tool installed in a system folder
// and run as root would write there on every run, and a run killed by
// SIGKILL would leave its folder among the system's programs.
std::vector<std::string> CandidateBases();

// The private folder made for the run.
struct ExtractionPlace {
  TrustedDirectory base;
  LockedDirectory folder;
  // The base allows no programs to be mapped (noexec): the entries' contents
  // live in memory files, and the folder holds links to them.
  bool inMemory = false;
  std::string candidate;  // as it was named among the candidates
};

// Makes the run's private folder in the first candidate that no other user
// can change and where programs may be mapped; failing that, in the first
// one no other user can change, with the contents in memory. Nothing when
// no candidate works, with the last candidate tried and its reason.
std::optional<ExtractionPlace> MakeExtractionPlace(const std::vector<std::string>& candidates,
                                                   std::string& failedBase, std::string& error);

// Whether `name` is what the launcher names its private folders.
bool IsPrivateFolderName(const std::string& name);

// Removes the private folders in `base` that runs of this user left behind
// when they were killed (their lock is free); never another user's, never a
// live run's, never `own`. The number removed.
int RemoveAbandonedFolders(int base, const std::string& own);

// A binary entry's name must stay inside the extraction directory: relative,
// "/" only between non-empty components, no component "." or "..".
bool IsSafeEntryName(const std::string& name);

// Where binary entries are written: the private folder, open, and whether
// their contents go into memory files (kept open in `memoryFiles`) that the
// folder links to.
struct ExtractionTarget {
  int folder = -1;
  bool inMemory = false;
  std::vector<FileDescriptor>* memoryFiles = nullptr;
};

// How writing an entry ended: Damaged (an unsafe name, an unreadable or
// damaged entry) and PlaceFailed (the folder could not take it: a full disk,
// a failed write) come after a message; nothing of the folder may be used
// then.
enum class Extraction { Done, Damaged, PlaceFailed };

// Writes the entry's content under its name in the target (creating the
// subfolders its name holds), recording every name in `created` before it
// exists, and checks the content against `expectedCrc`.
Extraction ExtractBinary(const TocEntry& entry, std::uint32_t expectedCrc, SelfFile& file,
                   std::int64_t packageStart, const ExtractionTarget& target,
                   CreatedPaths& created, const Reporter& report);

}  // namespace vesk
