#include "console.h"

#include "platform.h"

namespace vesk {

void PrintToStdout(std::string_view text) { WriteToStdout(text.data(), text.size()); }

}  // namespace vesk
