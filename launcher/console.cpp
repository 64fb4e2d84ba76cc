#include "console.h"

#include <unistd.h>

#include <cerrno>

namespace vesk {

void PrintToStdout(std::string_view text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = write(STDOUT_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace vesk
