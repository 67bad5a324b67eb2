// DynamicLibrary: a shared library loaded at run time, for dependencies the host needs only for some
// requests (so starting the host and answering "ping" does not pay for loading them).
// Thread safety: open/symbol may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "util/error.hpp"

namespace marrowlight::platform {

class DynamicLibrary {
 public:
  // Loads the first of `names` that loads (file names, searched the system's usual way).
  static util::Result<DynamicLibrary> open(std::initializer_list<const char*> names);
  // The address of an exported symbol, or nullptr.
  void* symbol(const char* name) const;

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;  // never closed: the library stays for the life of the process
};

}  // namespace marrowlight::platform
