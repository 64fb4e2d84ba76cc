// The launcher's own executable, open for reading for the whole run.
//
// A raw file descriptor with no buffer of its own: the interpreter reads
// module entries through a file object over the same descriptor, so the
// position the launcher seeks to is exactly where the interpreter starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform.h"

namespace vesk {

class SelfFile {
 public:
  // Opens `path` for reading; nothing when it cannot be opened.
  static std::optional<SelfFile> Open(const std::string& path);
  // Takes over an open descriptor (a file read from the start, a memory
  // file); nothing when its size cannot be told.
  static std::optional<SelfFile> FromDescriptor(FileDescriptor fd);

  int Descriptor() const { return fd_.Get(); }
  // The file's size in bytes when it was opened.
  std::int64_t Size() const { return size_; }
  // Moves the shared position to `offset` from the start of the file.
  bool Seek(std::int64_t offset);
  // Reads exactly `size` bytes at the current position; false on an error or
  // when the file ends first.
  bool ReadExact(void* buffer, std::size_t size);
  // Reads exactly `size` bytes at `offset`, leaving the position alone.
  bool ReadAt(void* buffer, std::size_t size, std::int64_t offset) const;

 private:
  SelfFile(FileDescriptor fd, std::int64_t size) : fd_(std::move(fd)), size_(size) {}
  FileDescriptor fd_;
  std::int64_t size_;
};

}  // namespace vesk
