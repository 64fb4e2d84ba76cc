// Linux implementation of file_writing.h.
#include "file_writing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "error_text.h"
#include "file_descriptor.h"

namespace vesk {

// Writes buffers out in full and builds the replacement of a whole file on that loop. The
// replacement writes both buffers to a temporary file, sets its mode, closes it and renames it,
// and a failure at any step rules out the rename, so the output name keeps its old file. The
// temporary file is then unlinked.
bool WriteAll(int fd, const void* data, std::size_t size, std::string& error) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t written = write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      error = SystemError();
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool ReplaceFileAtomically(const std::string& output, const std::vector<unsigned char>& first,
                           const std::vector<unsigned char>& second, std::string& error) {
  std::string temporary = output + ".tmp-XXXXXX";
  // mkostemp puts the generated name into temporary itself, so the later rename and unlink use the
  // real path.
  FileDescriptor fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.IsOpen()) {
    error = "cannot create a file beside " + output + ": " + SystemError();
    return false;
  }
  std::string reason;
  bool written = WriteAll(fd.Get(), first.data(), first.size(), reason) &&
                 WriteAll(fd.Get(), second.data(), second.size(), reason);
  if (written && fchmod(fd.Get(), 0755) != 0) {
    reason = SystemError();
    written = false;
  }
  std::string closeReason;
  // Closes even after a failed write, but keeps that earlier reason.
  if (!fd.Close(closeReason) && written) {
    reason = closeReason;  // the data may not have reached the disk
    written = false;
  }
  if (written && rename(temporary.c_str(), output.c_str()) != 0) {
    reason = SystemError();
    written = false;
  }
  if (!written) {
    error = "cannot write " + output + ": " + reason;
    unlink(temporary.c_str());
  }
  return written;
}

}  // namespace vesk
