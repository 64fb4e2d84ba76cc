/*
 * Hands messages on to the platform layer's raw write.
 */
#include "console.h"

#include "platform.h"

namespace vesk {

// The size is passed because a view need not be null-terminated.
void PrintToStderr(std::string_view text) { WriteToStderr(text.data(), text.size()); }

}  // namespace vesk
