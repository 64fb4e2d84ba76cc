// libFuzzer target: the launcher's reading of a package from untrusted bytes
// (the trailer, the table walk, every entry's reading and inflation, the
// check values and the statements made from entry names), as it reads its
// own file, under AddressSanitizer and UndefinedBehaviorSanitizer.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bootstrap.h"
#include "entry_reader.h"
#include "extraction.h"
#include "package_format.h"
#include "package_reader.h"
#include "platform.h"
#include "self_file.h"

namespace {

void Quiet(std::string_view) {}

// The input as a file, the way the launcher meets its package.
std::optional<vesk::SelfFile> AsFile(const std::uint8_t* data, std::size_t size) {
  std::string error;
  vesk::FileDescriptor file = vesk::CreateMemoryFile("fuzz-package", error);
  if (!file.IsOpen() || !vesk::WriteAll(file.Get(), data, size, error)) return std::nullopt;
  return vesk::SelfFile::FromDescriptor(std::move(file));
}

// Where checked copies of stored entries go.
int Sink() {
  static const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  return sink;
}

void ReadEveryEntry(vesk::LoadedPackage& package, const std::vector<std::uint32_t>& checks) {
  std::size_t checked = 0;
  vesk::WalkTable(package.table, [&](const vesk::TocEntry& entry) {
    vesk::IsSafeEntryName(entry.name);
    vesk::BindingStatement(entry.name);
    vesk::InstallStatement(entry.name, package.packageStart + entry.dataOffset);
    if (entry.kind == vesk::kKindBinary && !entry.IsCompressed()) {
      const std::uint32_t crc = checked < checks.size() ? checks[checked] : 0;
      vesk::CopyStoredEntry(entry, package.file, package.packageStart, Sink(), crc, Quiet);
    } else if (entry.kind == vesk::kKindBinary || entry.kind == vesk::kKindScript) {
      if (const auto content = vesk::ReadEntry(entry, package.file, package.packageStart, Quiet))
        vesk::Crc32(0, content->data(), content->size());
    }
    if (vesk::HasCheckValue(entry.kind)) ++checked;
    return true;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<vesk::SelfFile> file = AsFile(data, size);
  if (!file) return 0;
  std::optional<vesk::LoadedPackage> package = vesk::LoadPackage(std::move(*file), Quiet);
  if (!package) return 0;
  vesk::HasEntryOfKind(package->table, vesk::kKindScript);
  const std::optional<std::vector<std::uint32_t>> checks =
      vesk::ReadCheckValues(package->table, package->file, package->packageStart, Quiet);
  if (checks) vesk::CheckEntriesReadInPlace(package->table, *checks, package->file, package->packageStart, Quiet);
  ReadEveryEntry(*package, checks.value_or(std::vector<std::uint32_t>()));
  return 0;
}
