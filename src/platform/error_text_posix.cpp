#include <cstring>

#include "platform/error_text.hpp"

namespace marrowlight::platform {

namespace {

// GNU strerror_r gives the text back (in the buffer or a static string); the XSI one fills the buffer and
// returns 0 on success.
[[maybe_unused]] const char* textOf(const char* result, const char*) { return result; }
[[maybe_unused]] const char* textOf(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}

}  // namespace

std::string errnoText(int err) {
  char buffer[256] = {};
  return textOf(::strerror_r(err, buffer, sizeof buffer), buffer);
}

}  // namespace marrowlight::platform
