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

  int Descriptor() const { return fd_.Get(); }
  // The file's size in bytes, or nothing when the system cannot tell.
  std::optional<std::int64_t> Size() const;
  // Moves the shared position to `offset` from the start of the file.
  bool Seek(std::int64_t offset);
  // Reads exactly `size` bytes at the current position; false on an error or
  // when the file ends first.
  bool ReadExact(void* buffer, std::size_t size);

 private:
  explicit SelfFile(FileDescriptor fd) : fd_(std::move(fd)) {}
  FileDescriptor fd_;
};

}  // namespace vesk
