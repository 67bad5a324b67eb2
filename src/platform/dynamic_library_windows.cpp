/*
 * Tries DLL names in order until one loads, gathering the failures into one error, and finds
 * exported functions in the loaded module.
 */
#include "platform/dynamic_library.hpp"
#include "platform/windows/error_text.hpp"
#include "platform/windows/wide.hpp"
#include "platform/windows/win32.hpp"

namespace marrowlight::platform {

util::Result<DynamicLibrary> DynamicLibrary::open(std::initializer_list<const char*> names) {
  std::string errors;
  for (const char* name : names) {
    if (HMODULE module = ::LoadLibraryW(windows::widen(name).c_str())) return DynamicLibrary(module);
    // Taken before the string work below, since a later system call may overwrite the thread's
    // last error.
    const std::string why = windows::lastErrorText();
    if (!errors.empty()) errors += "; ";
    errors += std::string(name) + ": " + why;
  }
  return util::fail("load library: " + errors);
}

void* DynamicLibrary::symbol(const char* name) const {
  // With no module loaded the answer is null, the same as for a missing export.
  if (handle_ == nullptr) return nullptr;
  // GetProcAddress gives a function pointer; the caller casts it back to the function's own type.
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace marrowlight::platform
