#include "package_reader.h"

#include <new>
#include <utility>

namespace vesk {
namespace {

// The trailer's numbers must describe a package that lies inside the file,
// with its table between the package start and the trailer: the walks rely
// on a table read in full from the package.
bool DescribesPackageInside(const PackageTrailer& trailer, std::int64_t fileSize) {
  const std::int64_t packageLength = trailer.packageLength;
  if (packageLength < static_cast<std::int64_t>(kTrailerSize) || packageLength > fileSize)
    return false;
  if (trailer.tocOffset < 0 || trailer.tocLength < 0) return false;
  const std::int64_t tableEnd = std::int64_t{trailer.tocOffset} + trailer.tocLength;
  return tableEnd <= packageLength - static_cast<std::int64_t>(kTrailerSize);
}

}  // namespace

std::optional<LoadedPackage> LoadPackage(const std::string& selfPath, const Reporter& report) {
  std::optional<SelfFile> file = SelfFile::Open(selfPath);
  if (!file) {
    report("Cannot open self: ");
    report(selfPath);
    return std::nullopt;
  }

  const std::optional<std::int64_t> size = file->Size();
  if (!size || *size < static_cast<std::int64_t>(kTrailerSize) ||
      !file->Seek(*size - static_cast<std::int64_t>(kTrailerSize))) {
    report("Archive appears to be invalid");
    return std::nullopt;
  }

  unsigned char trailerBytes[kTrailerSize];
  if (!file->ReadExact(trailerBytes, sizeof trailerBytes)) {
    report("Archive appears to be invalid");
    return std::nullopt;
  }
  const PackageTrailer trailer = DecodeTrailer(trailerBytes);
  if (!HasPackageMagic(trailer)) {
    report("Archive has bad magic - quiting!");
    return std::nullopt;
  }
  if (!DescribesPackageInside(trailer, *size)) {
    report("Archive appears to be invalid");
    return std::nullopt;
  }

  const std::int64_t packageStart = *size - trailer.packageLength;
  TableOfContents table;
  try {
    table.resize(static_cast<std::size_t>(trailer.tocLength));
  } catch (const std::bad_alloc&) {
    report("Could not allocate buffer for TableOfContents\n");
    return std::nullopt;
  }
  if (!file->Seek(packageStart + trailer.tocOffset) ||
      !file->ReadExact(table.data(), table.size())) {
    report("Archive appears to be invalid");
    return std::nullopt;
  }

  LoadedPackage package{std::move(*file), packageStart, trailer, std::move(table)};
  return package;
}

}  // namespace vesk
