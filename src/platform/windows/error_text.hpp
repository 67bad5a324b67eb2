// The system's text for a Windows error code (GetLastError, WSAGetLastError, an HRESULT of the Win32
// facility), for the *_windows.cpp files in src/platform.
#pragma once

#include <string>

namespace marrowlight::platform::windows {

// The system's description of error code `code` in the user's language, without the final period and line
// break ("Access is denied"); "Windows error <code>" when the system has none.
// Thread-safe.
std::string systemErrorText(unsigned long code);

// systemErrorText of the calling thread's last error (GetLastError).
std::string lastErrorText();

}  // namespace marrowlight::platform::windows
