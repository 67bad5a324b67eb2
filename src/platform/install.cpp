#include "platform/install.hpp"

#include <string>

namespace marrowlight::platform {

namespace {
std::string batchQuoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    out += c;
    if (c == '%') out += '%';
  }
  return out + "\"";
}
}  // namespace

std::string selfRemovalScript(const std::string& executable, const std::string& installDir) {
  const std::string exe = batchQuoted(executable);
  const std::string lines[] = {
      "@echo off",
      "ping 127.0.0.1 -n 3 >nul",
      "set /a tries=0",
      ":retry",
      "del /f /q " + exe + " >nul 2>&1",
      "if not exist " + exe + " goto removed",
      "set /a tries+=1",
      "if %tries% geq 60 goto removed",
      "ping 127.0.0.1 -n 2 >nul",
      "goto retry",
      ":removed",
      "rmdir /s /q " + batchQuoted(installDir) + " >nul 2>&1",
      "del /f /q \"%~f0\" >nul 2>&1",
  };
  std::string script;
  for (const auto& line : lines) script += line + "\r\n";
  return script;
}

}  // namespace marrowlight::platform
