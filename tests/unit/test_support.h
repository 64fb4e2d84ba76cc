// Small helpers shared by the launcher's unit tests.
#pragma once

#include <string>
#include <string_view>

#include "console.h"
#include "package_format.h"
#include "test_files.h"

namespace vesk::testing {

// zlib stream of `content` (default level).
Bytes Deflate(const Bytes& content);

// A parametrized case's description as a test name: every character that
// is no letter or digit becomes "_".
std::string CaseName(std::string_view what);

// Collects reported messages in order.
struct MessageLog {
  std::string text;
  Reporter Receiver() {
    return [this](std::string_view message) { text.append(message); };
  }
};

// A record with the given fields, as it lies in a table.
TocEntry MakeEntry(char kind, const std::string& name, std::int32_t dataOffset = 0,
                   std::int32_t storedLength = 0, std::int32_t uncompressedLength = 0,
                   std::uint8_t flag = 0);

}  // namespace vesk::testing
