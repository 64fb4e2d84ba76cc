#include "extraction.h"

#include <optional>

#include "entry_reader.h"
#include "platform.h"

namespace vesk {

std::string DirectoryOf(const std::string& selfPath) {
  const std::size_t slash = selfPath.rfind('/');
  return slash == std::string::npos ? std::string() : selfPath.substr(0, slash + 1);
}

std::string ChooseExtractionBase(const std::string& selfPath, const std::string& temporaryDir) {
  const auto searchable = [](const std::string& dir) { return dir.find(':') == std::string::npos; };
  const std::string ownDir = DirectoryOf(selfPath);
  if (!ownDir.empty() && searchable(ownDir) && IsWritableDirectory(ownDir) &&
      IsWritableFile(selfPath))
    return ownDir;
  if (searchable(temporaryDir)) return temporaryDir;
  return "/tmp/";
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

// Creates the subfolders of `name` below the extraction directory.
bool MakeParentFolders(const std::string& extractionDir, const std::string& name,
                       CreatedPaths& created, const Reporter& report) {
  for (std::size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    const std::string folder = extractionDir + name.substr(0, slash);
    if (created.HasDirectory(folder)) continue;
    created.AddDirectory(folder);
    std::string error;
    if (!MakeDirectory(folder, error)) {
      report("Cannot create folder for " + name + ": " + error + "\n");
      return false;
    }
  }
  return true;
}

// Creates the file; a file of the same name from an earlier entry of this
// package is replaced. The directory is private, so nobody else put it there.
FileDescriptor CreateReplacing(const std::string& path, std::string& error) {
  bool alreadyExists = false;
  FileDescriptor fd = CreateNewFile(path, error, alreadyExists);
  if (alreadyExists) {
    RemoveFile(path.c_str());
    fd = CreateNewFile(path, error, alreadyExists);
  }
  return fd;
}

// Whether the stored bytes of `entry` lie inside the file; reports like
// ReadEntry when they do not.
bool StoredBytesInsideFile(const TocEntry& entry, const SelfFile& file, std::int64_t packageStart,
                           const Reporter& report) {
  if (entry.storedLength < 0) {
    report("Could not allocate read buffer\n");
    return false;
  }
  const std::optional<std::int64_t> size = file.Size();
  const std::int64_t position = packageStart + entry.dataOffset;
  if (entry.dataOffset < 0 || position < 0 || !size || position + entry.storedLength > *size) {
    report("Cannot read " + entry.name + " from the package\n");
    return false;
  }
  return true;
}

// Creates extractionDir + name and fills it with `fill(fd, error)`.
template <typename Fill>
void WriteEntryFile(const TocEntry& entry, const std::string& extractionDir,
                    CreatedPaths& created, const Reporter& report, Fill fill) {
  if (!MakeParentFolders(extractionDir, entry.name, created, report)) return;
  const std::string path = extractionDir + entry.name;
  created.AddFile(path);
  std::string error;
  FileDescriptor fd = CreateReplacing(path, error);
  if (!fd.IsOpen()) {
    report("Cannot create " + entry.name + ": " + error + "\n");
    return;
  }
  if (!fill(fd.Get(), error) || !fd.Close(error))
    report("Cannot write " + entry.name + ": " + error + "\n");
}

}  // namespace

void ExtractBinary(const TocEntry& entry, SelfFile& file, std::int64_t packageStart,
                   const std::string& extractionDir, CreatedPaths& created,
                   const Reporter& report) {
  if (!IsSafeEntryName(entry.name)) {
    report("Unsafe entry name, not extracted: " + entry.name + "\n");
    return;
  }
  if (entry.IsCompressed()) {
    // Inflated in memory in one step into a block of its exact size.
    const std::optional<EntryContent> content = ReadEntry(entry, file, packageStart, report);
    if (!content) return;  // ReadEntry has said why
    WriteEntryFile(entry, extractionDir, created, report, [&](int fd, std::string& error) {
      return WriteAll(fd, content->data(), content->size(), error);
    });
    return;
  }
  // A stored entry goes from the executable's file to the extracted file
  // inside the kernel: however large (the interpreter library), the process
  // never holds its bytes.
  if (!StoredBytesInsideFile(entry, file, packageStart, report)) return;
  WriteEntryFile(entry, extractionDir, created, report, [&](int fd, std::string& error) {
    switch (CopyFileBytes(file.Descriptor(), packageStart + entry.dataOffset, fd,
                          entry.storedLength, error)) {
      case CopyResult::Done: return true;
      case CopyResult::SourceEnded: error = "the package ends early"; return false;
      case CopyResult::Failed: return false;
    }
    return false;
  });
}

}  // namespace vesk
