// Linux implementation of the descriptor owner (file_descriptor.h): closing.
#include "file_descriptor.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vesk {

// Gives an open descriptor one owner: a move hands it over and leaves -1 behind, which keeps the
// destructor, assignment and Close from closing it twice.
FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool FileDescriptor::Close(std::string& error) {
  if (fd_ < 0) return true;
  const int result = ::close(fd_);
  // Cleared even when close fails: Linux has normally released the number by then, and another
  // open may reuse it.
  fd_ = -1;
  if (result == 0) return true;
  error = std::strerror(errno);
  return false;
}

}  // namespace vesk
