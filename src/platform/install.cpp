#include "platform/install.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/files.hpp"

namespace marrowlight::platform {

namespace fs = std::filesystem;
using util::fail;
using util::Status;

namespace {

std::string batchQuoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    out += c;
    if (c == '%') out += '%';
  }
  return out + "\"";
}

// `text` as an absolute, lexically normal path without a separator at its end; empty when relative.
fs::path normalAbsolute(const std::string& text) {
  fs::path path = utf8Path(text).lexically_normal();
  if (!path.is_absolute()) return {};
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

}  // namespace

std::string selfRemovalScript(const std::string& executable, const std::string& installDir) {
  const std::string exe = batchQuoted(executable);
  std::vector<std::string> lines = {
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
  };
  // Without /s: the folder goes only when nothing else is left in it (the download list, the user's files).
  if (!installDir.empty()) lines.push_back("rmdir " + batchQuoted(installDir) + " >nul 2>&1");
  lines.push_back("del /f /q \"%~f0\" >nul 2>&1");
  std::string script;
  for (const auto& line : lines) script += line + "\r\n";
  return script;
}

std::optional<std::vector<std::string>> partsBelow(const std::string& root, const std::string& path) {
  const fs::path r = normalAbsolute(root);
  const fs::path p = normalAbsolute(path);
  if (r.empty() || p.empty()) return std::nullopt;
  const fs::path rel = p.lexically_relative(r);
  if (rel.empty() || rel == ".") return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& part : rel) {
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.push_back(utf8String(part));
  }
  return parts;
}

bool isRootOrParent(const std::string& root, const std::string& path) {
  const fs::path r = normalAbsolute(root);
  const fs::path p = normalAbsolute(path);
  if (r.empty() || p.empty()) return false;
  return r == p || partsBelow(utf8String(p), utf8String(r)).has_value();
}

Status createFolders(const std::string& path, std::vector<std::string>& created) {
  const fs::path target = utf8Path(path).lexically_normal();
  fs::path current;
  for (const auto& part : target) {
    current /= part;
    // The root ("/", "C:\") is there; so is every folder a link leads to.
    if (part.empty() || !current.has_relative_path()) continue;
    std::error_code ec;
    if (fs::is_directory(current, ec)) continue;
    const bool made = fs::create_directory(current, ec);
    if (ec) return fail("create " + path + ": " + ec.message());
    if (made) created.push_back(utf8String(current));
  }
  return {};
}

Status writeFileReplacing(const std::string& path, std::string_view contents, int mode) {
  // A name of its own for every write: a link someone left at a name fixed in advance would send the
  // contents wherever it points.
  auto file = File::createUnique(path + ".", ".new", 0600);
  if (!file) return fail(file.error());
  const std::string temp = file->path();
  auto written = [&]() -> Status {
    if (auto st = file->writeAt(0, contents); !st) return st;
    if (auto st = file->sync(); !st) return st;
    if (auto st = file->close(); !st) return st;
    // The mode is set before the file takes the name, never through the name another may have replaced.
    if (auto st = setMode(temp, mode); !st) return st;
    return renameReplacing(temp, path);
  }();
  if (!written) {
    (void)file->close();
    std::error_code ec;
    fs::remove(utf8Path(temp), ec);
    return written;
  }
  return syncFolder(utf8String(utf8Path(path).parent_path()));
}

}  // namespace marrowlight::platform
