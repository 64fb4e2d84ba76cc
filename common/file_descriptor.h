// The owner of one open file descriptor: the launcher, vesk-pack and the
// native CRC module hold every descriptor they open in one, so that it is
// closed whatever way its holder goes.
#pragma once

#include <string>

namespace vesk {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  int Get() const { return fd_; }
  // Closes now; false with `error` set when the close reported a failure
  // (for a written file: the data may not have reached the disk).
  bool Close(std::string& error);

 private:
  int fd_ = -1;
};

}  // namespace vesk
