/*
 * Pairs an open descriptor with the size measured once at opening, and repeats partial reads until
 * the whole request is filled or one fails.
 */
#include "self_file.h"

#include <utility>

namespace vesk {

std::optional<SelfFile> SelfFile::Open(const std::string& path) {
  FileDescriptor fd = OpenForReading(path);
  if (!fd.IsOpen()) return std::nullopt;
  return FromDescriptor(std::move(fd));
}

std::optional<SelfFile> SelfFile::FromDescriptor(FileDescriptor fd) {
  if (!fd.IsOpen()) return std::nullopt;
  const std::optional<std::int64_t> size = FileSize(fd.Get());
  if (!size) return std::nullopt;
  return SelfFile(std::move(fd), *size);
}

bool SelfFile::Seek(std::int64_t offset) { return SeekTo(fd_.Get(), offset); }

namespace {

// Reads exactly `size` bytes, at the position (`offset` < 0) or at `offset`.
bool ReadWhole(int fd, void* buffer, std::size_t size, std::int64_t offset) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const std::int64_t got = ReadSome(fd, bytes, size, offset);
    if (got <= 0) return false;  // an error, or the file ended first
    bytes += got;
    // A negative offset stays unchanged: -1 plus 6 bytes read would make the next read start at
    // byte 5 instead of the current position.
    if (offset >= 0) offset += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

bool SelfFile::ReadExact(void* buffer, std::size_t size) { return ReadWhole(fd_.Get(), buffer, size, -1); }

bool SelfFile::ReadAt(void* buffer, std::size_t size, std::int64_t offset) const {
  // A negative offset is refused here, since ReadWhole would take it to mean the shared position
  // and move that.
  return offset >= 0 && ReadWhole(fd_.Get(), buffer, size, offset);
}

}  // namespace vesk
