// The system's reason for the call that failed last, as the text that the
// launcher and vesk-pack put into their messages.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

namespace vesk {

// The reason errno holds now, as the system words it.
inline std::string SystemError() { return std::strerror(errno); }

}  // namespace vesk
