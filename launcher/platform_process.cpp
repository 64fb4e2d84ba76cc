// Linux implementation of platform.h: the process's own executable, its id,
// and the directories its environment names.
#include "platform.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform_posix.h"

namespace vesk {

std::optional<std::string> ExecutablePath() {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) < buffer.size())
      return std::string(buffer.data(), static_cast<std::size_t>(length));
    buffer.resize(buffer.size() * 2);  // possibly cut short: try a larger buffer
  }
}

namespace {

// An absolute directory named by the environment variable, ending with "/".
// A relative one would move with the application's working directory.
std::optional<std::string> DirectoryFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return WithTrailingSlash(value);
}

}  // namespace

std::string TemporaryDirectory() { return DirectoryFromEnvironment("TMPDIR").value_or("/tmp/"); }

std::optional<std::string> RuntimeDirectory() { return DirectoryFromEnvironment("XDG_RUNTIME_DIR"); }

long CurrentProcessId() noexcept { return static_cast<long>(getpid()); }

}  // namespace vesk
