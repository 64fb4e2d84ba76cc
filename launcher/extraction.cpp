#include "extraction.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "entry_reader.h"
#include "platform.h"

namespace vesk {

std::vector<std::string> CandidateBases() {
  std::vector<std::string> candidates;
  const auto add = [&candidates](const std::string& base) {
    if (!base.empty() && std::find(candidates.begin(), candidates.end(), base) == candidates.end())
      candidates.push_back(base);
  };
  add(TemporaryDirectory());
  add("/tmp/");
  if (const std::optional<std::string> runtime = RuntimeDirectory()) add(*runtime);
  return candidates;
}

std::optional<ExtractionPlace> MakeExtractionPlace(const std::vector<std::string>& candidates,
                                                   std::string& failedBase, std::string& error) {
  // Trusted, writable places that allow no programs: the second choice.
  std::vector<std::pair<std::string, TrustedDirectory>> withoutExecution;
  const auto makeIn = [&](const std::string& candidate, TrustedDirectory& base,
                          bool inMemory) -> std::optional<ExtractionPlace> {
    std::optional<LockedDirectory> folder =
        MakeLockedDirectory(base.handle.Get(), kPrivateFolderPrefix, kPrivateFolderDigits, error);
    if (!folder) {
      failedBase = candidate;
      return std::nullopt;
    }
    return ExtractionPlace{std::move(base), std::move(*folder), inMemory, candidate};
  };
  for (const std::string& candidate : candidates) {
    std::optional<TrustedDirectory> base = OpenTrustedDirectory(candidate, error);
    if (!base || !MayCreateIn(base->handle.Get(), error)) {
      failedBase = candidate;
      continue;
    }
    if (!AllowsExecution(base->handle.Get())) {
      withoutExecution.emplace_back(candidate, std::move(*base));
      continue;
    }
    if (std::optional<ExtractionPlace> place = makeIn(candidate, *base, false)) return place;
  }
  for (auto& [candidate, base] : withoutExecution)
    if (std::optional<ExtractionPlace> place = makeIn(candidate, base, true)) return place;
  return std::nullopt;
}

bool IsPrivateFolderName(const std::string& name) {
  const std::string prefix = kPrivateFolderPrefix;
  return name.size() == prefix.size() + kPrivateFolderDigits && name.compare(0, prefix.size(), prefix) == 0 &&
         name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

int RemoveAbandonedFolders(int base, const std::string& own) {
  int removed = 0;
  for (const std::string& name : DirectoryNames(base))
    if (name != own && IsPrivateFolderName(name) && RemoveIfAbandoned(base, name)) ++removed;
  return removed;
}

bool IsSafeEntryName(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string component =
        name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

namespace {

// Creates the subfolders of `name` in the private folder.
bool MakeParentFolders(int folder, const std::string& name, CreatedPaths& created,
                       const Reporter& report) {
  for (std::size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    const std::string subfolder = name.substr(0, slash);
    if (created.HasDirectory(subfolder)) continue;
    created.AddDirectory(subfolder);
    std::string error;
    if (!MakeDirectoryAt(folder, subfolder, error)) {
      report("Cannot create folder for " + name + ": " + error + "\n");
      return false;
    }
  }
  return true;
}

// Creates the file; a file of the same name from an earlier entry of this
// package is replaced. The folder is private, so nobody else put it there.
FileDescriptor CreateReplacing(int folder, const std::string& name, std::string& error) {
  bool alreadyExists = false;
  FileDescriptor fd = CreateNewFileAt(folder, name, error, alreadyExists);
  if (alreadyExists) {
    RemoveFileAt(folder, name.c_str());
    fd = CreateNewFileAt(folder, name, error, alreadyExists);
  }
  return fd;
}

// The file that receives the entry's content: a new file in the folder, or
// a memory file the folder links to under the entry's name.
FileDescriptor CreateEntryFile(const TocEntry& entry, const ExtractionTarget& target,
                               std::string& error) {
  if (!target.inMemory) return CreateReplacing(target.folder, entry.name, error);
  FileDescriptor memory = CreateMemoryFile(entry.name.substr(entry.name.rfind('/') + 1), error);
  if (!memory.IsOpen()) return memory;
  RemoveFileAt(target.folder, entry.name.c_str());  // an earlier entry of this name
  if (!MakeLinkAt(target.folder, entry.name, DescriptorPath(memory.Get()), error))
    return FileDescriptor();
  return memory;
}

// Creates the entry's file and fills it with `fill(fd)`, which reports its
// own failures and says how it ended.
template <typename Fill>
Extraction WriteEntryFile(const TocEntry& entry, const ExtractionTarget& target,
                          CreatedPaths& created, const Reporter& report, Fill fill) {
  if (!MakeParentFolders(target.folder, entry.name, created, report)) return Extraction::PlaceFailed;
  created.AddFile(entry.name);
  std::string error;
  FileDescriptor fd = CreateEntryFile(entry, target, error);
  if (!fd.IsOpen()) {
    report("Cannot create " + entry.name + ": " + error + "\n");
    return Extraction::PlaceFailed;
  }
  const Extraction filled = fill(fd.Get());
  if (filled != Extraction::Done) return filled;
  if (target.inMemory) {
    target.memoryFiles->push_back(std::move(fd));  // the link leads to it while it is open
    return Extraction::Done;
  }
  if (!fd.Close(error)) {
    report("Cannot write " + entry.name + ": " + error + "\n");
    return Extraction::PlaceFailed;
  }
  return Extraction::Done;
}

}  // namespace

Extraction ExtractBinary(const TocEntry& entry, std::uint32_t expectedCrc, SelfFile& file,
                         std::int64_t packageStart, const ExtractionTarget& target,
                         CreatedPaths& created, const Reporter& report) {
  if (!IsSafeEntryName(entry.name)) {
    report("Unsafe entry name, not extracted: " + entry.name + "\n");
    return Extraction::Damaged;
  }
  if (entry.IsCompressed()) {
    // Inflated in memory in one step into a block of its exact size, and
    // checked before a byte of it is written.
    const std::optional<EntryContent> content = ReadEntry(entry, file, packageStart, report);
    if (!content) return Extraction::Damaged;  // ReadEntry has said why
    if (Crc32(0, content->data(), content->size()) != expectedCrc) {
      ReportDamagedEntry(entry, report);
      return Extraction::Damaged;
    }
    return WriteEntryFile(entry, target, created, report, [&](int fd) {
      std::string error;
      if (WriteAll(fd, content->data(), content->size(), error)) return Extraction::Done;
      report("Cannot write " + entry.name + ": " + error + "\n");
      return Extraction::PlaceFailed;
    });
  }
  // A stored entry (the interpreter library) is copied piece by piece and
  // each piece checked on its way, with no buffer holding more than a small
  // piece of it; a damaged copy is never loaded (the run stops and removes
  // it).
  if (!StoredBytesInsideFile(entry, file, packageStart, report)) return Extraction::Damaged;
  return WriteEntryFile(entry, target, created, report, [&](int fd) {
    switch (CopyStoredEntry(entry, file, packageStart, fd, expectedCrc, report)) {
      case CheckedCopy::Done: return Extraction::Done;
      case CheckedCopy::Mismatch: ReportDamagedEntry(entry, report); return Extraction::Damaged;
      case CheckedCopy::ReadFailed: return Extraction::Damaged;
      case CheckedCopy::WriteFailed: return Extraction::PlaceFailed;
    }
    return Extraction::Damaged;
  });
}

}  // namespace vesk
