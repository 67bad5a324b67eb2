// UniqueHandle: one owned kernel object handle (file, pipe, process, event, job), closed when the object is
// destroyed, reset or assigned over; move-only. Both NULL and INVALID_HANDLE_VALUE count as empty, since the
// Windows functions use one or the other to say "no handle". For the *_windows.cpp files in src/platform.
// Thread safety: a plain value; one object must not be used from two threads at once.
#pragma once

#include <utility>

#include "platform/windows/win32.hpp"

namespace marrowlight::platform::windows {

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return valid(handle_); }
  // Gives up ownership without closing.
  [[nodiscard]] HANDLE release() { return std::exchange(handle_, nullptr); }
  // Closes the owned handle (a close error is lost) and owns `handle`.
  void reset(HANDLE handle = nullptr) {
    if (valid(handle_) && handle_ != handle) ::CloseHandle(handle_);
    handle_ = handle;
  }

  static bool valid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace marrowlight::platform::windows
