#include <cstring>
#include <string>

#include "platform/error_text.hpp"
#include "platform/windows/error_text.hpp"
#include "platform/windows/wide.hpp"

namespace marrowlight::platform {

std::string errnoText(int err) {
  // The C runtime's strerror_s writes into our buffer, so threads do not share a static one.
  char buffer[256] = {};
  if (::strerror_s(buffer, sizeof buffer, err) != 0 || buffer[0] == '\0')
    return "Unknown error " + std::to_string(err);
  return buffer;
}

namespace windows {

std::string systemErrorText(unsigned long code) {
  wchar_t* text = nullptr;
  // The language 0 picks the user's language, as every other program on the machine speaks to them.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message;
  if (length > 0 && text != nullptr) message.assign(text, length);
  if (text != nullptr) ::LocalFree(text);
  // The system's messages end with a period and CR LF; in "open <path>: <reason>" they read better without.
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ' ||
                              message.back() == L'.')) {
    message.pop_back();
  }
  if (message.empty()) return "Windows error " + std::to_string(code);
  return narrow(message);
}

std::string lastErrorText() {
  return systemErrorText(::GetLastError());
}

}  // namespace windows

}  // namespace marrowlight::platform
