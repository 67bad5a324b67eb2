// Environment variables set for one scope, for tests (a child started meanwhile inherits them).
#pragma once

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/wide.hpp"
#endif

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/system.hpp"

namespace marrowlight::testing {

// Sets (or unsets, with nullopt) an environment variable until the end of the scope, then restores it.
// Not for scopes where other threads read the environment.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value)
      : name_(name), old_(platform::environmentValue(name)) {
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
#ifdef _WIN32
    // The process environment that the program reads, and the C library's copy of it (getenv), both through
    // the wide functions so that UTF-8 text keeps its characters. (An empty value removes the C library's
    // copy, so the process environment is set last.)
    const std::wstring name = platform::windows::widen(name_);
    const std::wstring text = value ? platform::windows::widen(*value) : std::wstring();
    ::_wputenv_s(name.c_str(), text.c_str());
    ::SetEnvironmentVariableW(name.c_str(), value ? text.c_str() : nullptr);
#else
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
#endif
  }

  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace marrowlight::testing
