// Winsock for the *_windows.cpp files in src/platform: started once per process before the first socket,
// sockets kept in the std::intptr_t handles of the portable headers, and the text of a socket error.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/windows/error_text.hpp"
#include "platform/windows/win32.hpp"

namespace marrowlight::platform::windows {

// Starts Winsock 2.2 the first time it is called; later calls do nothing. Never stopped: sockets may be
// used until the process ends. Returns 0, or the error WSAStartup gave (asked again on the next call).
inline int startWinsock() {
  static std::mutex mu;
  static bool started = false;
  std::lock_guard lock(mu);
  if (started) return 0;
  WSADATA data{};
  const int rc = ::WSAStartup(MAKEWORD(2, 2), &data);
  started = rc == 0;
  return rc;
}

// A SOCKET is a kernel handle: its value fits an intptr_t, and INVALID_SOCKET is -1 there.
inline SOCKET toSocket(std::intptr_t handle) {
  return static_cast<SOCKET>(handle);
}
inline std::intptr_t fromSocket(SOCKET socket) {
  return static_cast<std::intptr_t>(socket);
}

// systemErrorText of the calling thread's last socket error (WSAGetLastError).
inline std::string socketErrorText() {
  return systemErrorText(static_cast<unsigned long>(::WSAGetLastError()));
}

}  // namespace marrowlight::platform::windows
