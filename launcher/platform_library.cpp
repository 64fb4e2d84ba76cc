// Linux implementation of platform.h: a shared library loaded at run time.
#include "platform.h"

#include <dlfcn.h>

namespace vesk {

bool SharedLibrary::Load(const std::string& path, std::string& error) {
  // RTLD_GLOBAL: extension modules the interpreter loads later resolve the
  // interpreter's symbols from it. RTLD_LAZY: of the interpreter library's
  // 470 function calls through its table, a run makes a few; each is bound at
  // its first call (binding all of them took 300,000 instructions a start).
  // Its data references are bound at once either way, and the versions of
  // the C library it needs are checked at loading all the same.
  handle_ = dlopen(path.c_str(), RTLD_LAZY | RTLD_GLOBAL);
  if (handle_ == nullptr) {
    const char* reason = dlerror();
    error = reason != nullptr ? reason : "unknown error";
    return false;
  }
  return true;
}

void* SharedLibrary::FindSymbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return dlsym(handle_, name);
}

bool SharedLibrary::Release() {
  if (handle_ == nullptr) return false;
  // Only the reference this object took is given up: after it the handle may
  // name an unloaded library, so it is forgotten at once.
  const int result = dlclose(handle_);
  handle_ = nullptr;
  return result == 0;
}

}  // namespace vesk
