// Where the launcher's messages go. Every message is plain text, printed as
// it is (a "%" in a name stays a "%"), with exactly the line ends it has.
#pragma once

#include <functional>
#include <string_view>

namespace vesk {

// Receives one message. The launcher prints to standard error, so that a
// caller who sends the tool's output elsewhere still sees why it could not
// start; tests and the interpreter bootstrap pass their own receivers.
using Reporter = std::function<void(std::string_view)>;

// Writes the text straight to standard error (file descriptor 2), with no
// buffer of its own, so it lands in order with what the interpreter writes.
void PrintToStderr(std::string_view text);

}  // namespace vesk
