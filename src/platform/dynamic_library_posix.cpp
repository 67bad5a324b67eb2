/*
 * Opens the first loadable library among the candidate names and looks up symbols in it.
 */
#include <dlfcn.h>

#include "platform/dynamic_library.hpp"

namespace marrowlight::platform {

util::Result<DynamicLibrary> DynamicLibrary::open(std::initializer_list<const char*> names) {
  std::string errors;
  for (const char* name : names) {
    // RTLD_NOW resolves every function at load, so an incomplete library fails here and the next
    // name gets its turn.
    if (void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)) return DynamicLibrary(handle);
    const char* e = ::dlerror();
    if (!errors.empty()) errors += "; ";
    errors += e != nullptr ? e : name;
  }
  return util::fail("load library: " + errors);
}

void* DynamicLibrary::symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

}  // namespace marrowlight::platform
