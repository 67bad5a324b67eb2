#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "platform/dynamic_library.hpp"
#include "platform/files.hpp"
#include "platform/install.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "platform/windows/wide.hpp"
#include "platform/windows/win32.hpp"

namespace marrowlight::platform {

namespace fs = std::filesystem;
using util::fail;
using util::Result;
using util::Status;

namespace {

// The browsers that read native messaging hosts from the current user's registry, in the order they are
// registered.
constexpr const char* kBrowserKeys[] = {
    "HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\",
    "HKCU\\Software\\Microsoft\\Edge\\NativeMessagingHosts\\",
};

// A program of Windows' own, from the system folder rather than the search path, which the user (or a
// program folder on it) could put another reg.exe or cmd.exe in front of.
std::string systemProgram(const char* name) {
  wchar_t folder[MAX_PATH] = {};
  const UINT n = ::GetSystemDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::string("C:\\Windows\\System32\\") + name;
  return windows::narrow(std::wstring_view(folder, n)) + "\\" + name;
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const auto begin = text.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return std::string();
  return std::string(text.substr(begin, text.find_last_not_of(kBlanks) - begin + 1));
}

// Runs reg.exe without a window; its standard output and error together.
Result<RunResult> runReg(std::vector<std::string> args) {
  RunOptions options;
  options.process.program = systemProgram("reg.exe");
  options.process.args = std::move(args);
  options.process.hideWindow = true;
  options.captureStdout = true;
  options.captureStderr = true;
  return run(options);
}

// `text` in code page `codePage`; nullopt when the code page lacks one of its letters.
std::optional<std::string> inCodePage(const std::string& text, UINT codePage) {
  const std::wstring wide = windows::widen(text);
  const int length = static_cast<int>(wide.size());
  BOOL lossy = FALSE;
  const int needed =
      ::WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide.data(), length, nullptr, 0, nullptr, &lossy);
  if (needed <= 0 || lossy) return std::nullopt;
  std::string encoded(static_cast<std::size_t>(needed), '\0');
  ::WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide.data(), length, encoded.data(), needed, nullptr,
                        nullptr);
  return encoded;
}

// The 8.3 name of an existing file or folder, which the file system makes of letters of the OEM code page;
// the path itself where it has none.
std::string shortPath(const std::string& path) {
  const std::wstring wide = windows::widen(path);
  std::wstring buffer(MAX_PATH, L'\0');
  DWORD n = ::GetShortPathNameW(wide.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n >= buffer.size()) {
    buffer.resize(n);
    n = ::GetShortPathNameW(wide.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
  }
  if (n == 0 || n >= buffer.size()) return path;
  return windows::narrow(std::wstring_view(buffer.data(), n));
}

// The self-removal script as cmd.exe can read it. cmd.exe reads a script in its console's code page (the
// system's OEM code page), not in UTF-8, so a path with letters beyond ASCII (a user folder named in
// Chinese) would not match. In order: the script in that code page when it has every letter (a Chinese
// name on a Chinese system); else with the paths' 8.3 names; else UTF-8 with a first command that switches
// its console, which has no window and no other user, to UTF-8.
std::string removalScript(const std::string& executable, const std::string& installDir) {
  std::string script = selfRemovalScript(executable, installDir);
  const std::string shortDir = installDir.empty() ? installDir : shortPath(installDir);
  const bool ascii = std::all_of(script.begin(), script.end(), [](char c) { return (c & 0x80) == 0; });
  const UINT codePage = ::GetOEMCP();
  if (ascii || codePage == CP_UTF8) return script;
  if (auto encoded = inCodePage(script, codePage)) return *encoded;
  if (auto encoded = inCodePage(selfRemovalScript(shortPath(executable), shortDir), codePage)) {
    return *encoded;
  }
  const auto firstLine = script.find("\r\n");
  script.insert(firstLine == std::string::npos ? 0 : firstLine + 2, "chcp 65001 >nul\r\n");
  return script;
}

enum class Kind { kMissing, kFile, kFolder, kReparsePoint };

// What is at `path`, without following it: a symbolic link, a junction or a mount point is a reparse point,
// whatever it leads to.
Kind kindOf(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Kind::kMissing;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Kind::kReparsePoint;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::kFolder : Kind::kFile;
}

// `root` joined with `parts`, when every folder on the way below `root` (the last part left out) is a real
// folder; empty otherwise.
fs::path realPathBelow(const std::string& root, const std::vector<std::string>& parts) {
  fs::path current = utf8Path(root);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    current /= utf8Path(parts[i]);
    if (i + 1 < parts.size() && kindOf(current) != Kind::kFolder) return {};
  }
  return current;
}

// The folder `path` when removeEmptyFolder may remove it (a real folder below `root`, or `root` or one of its
// parents that is no reparse point); empty otherwise.
fs::path removableFolder(const std::string& root, const std::string& path) {
  fs::path folder;
  if (auto parts = partsBelow(root, path)) {
    folder = realPathBelow(root, *parts);
  } else if (isRootOrParent(root, path)) {
    folder = utf8Path(path);
  }
  if (folder.empty() || kindOf(folder) != Kind::kFolder) return {};
  return folder;
}

}  // namespace

// The browsers on Windows find their hosts through the registry, not in folders.
std::optional<std::string> nativeMessagingRoot() {
  return std::nullopt;
}

Result<std::vector<std::string>> nativeMessagingFolders() {
  return std::vector<std::string>();
}

Status registerNativeHost(const std::string& hostName, const std::string& manifestPath,
                          std::string_view /*manifest*/, InstallRecord& /*record*/) {
  for (const char* key : kBrowserKeys) {
    auto ran = runReg({"ADD", key + hostName, "/ve", "/t", "REG_SZ", "/d", manifestPath, "/f"});
    if (!ran) return fail("register native host: " + ran.error().text() + ": ");
    if (!ran->success()) {
      const std::string why = ran->timedOut || ran->canceled
                                  ? std::string("stopped")
                                  : "exit status " + std::to_string(ran->status.code);
      // Later keys are not written, and nothing done so far is undone: installing again repairs it.
      return fail("register native host: " + why + ": " + trimmed(ran->out + ran->err));
    }
  }
  return {};
}

void unregisterNativeHost(const std::string& hostName) {
  for (const char* key : kBrowserKeys) (void)runReg({"DELETE", key + hostName, "/f"});
}

bool removeFileBelow(const std::string& root, const std::string& path) {
  auto parts = partsBelow(root, path);
  if (!parts) return false;
  const fs::path file = realPathBelow(root, *parts);
  return !file.empty() && kindOf(file) == Kind::kFile && ::DeleteFileW(file.c_str()) != 0;
}

bool removeEmptyFolder(const std::string& root, const std::string& path) {
  const fs::path folder = removableFolder(root, path);
  // RemoveDirectoryW removes only an empty folder.
  return !folder.empty() && ::RemoveDirectoryW(folder.c_str()) != 0;
}

Status removeRunningExecutable(const std::string& root, const std::string& executable,
                               const std::string& folder) {
  // Nothing of ours to remove when the file is not there or is reached through a link.
  auto parts = partsBelow(root, executable);
  if (!parts) return {};
  const fs::path file = realPathBelow(root, *parts);
  if (file.empty() || kindOf(file) != Kind::kFile) return {};
  const std::string installDir =
      folder.empty() || removableFolder(root, folder).empty() ? std::string() : folder;
  // Windows keeps a running program's file: a script deletes it once this process has ended.
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const std::string name = "marrowlight-uninstall-" + std::to_string(nanoseconds.count()) + ".cmd";
  const std::string temp = tempDir();
  const std::string script = temp + "\\" + name;
  if (auto st = writeFileReplacing(script, removalScript(executable, installDir), 0600); !st) return st;
  // cmd.exe does not read its command line by the usual quoting rules, and a temporary folder may hold
  // blanks or '&' (a user's name): the script is named relative to its folder, which is cmd's working
  // folder, so the line needs no quotes at all.
  ProcessOptions options;
  options.program = systemProgram("cmd.exe");
  options.args = {"/c", ".\\" + name};
  options.cwd = temp;
  options.hideWindow = true;
  auto started = startDetached(options);
  if (!started) return fail(started.error());
  return {};
}

std::optional<std::string> systemPackageRemoval(const std::string& /*executable*/) {
  return std::nullopt;
}

bool samePath(const std::string& a, const std::string& b) {
  auto normal = [](const std::string& p) -> std::wstring {
    std::error_code ec;
    fs::path absolute = fs::absolute(fs::path(windows::widen(p)), ec);
    if (ec) return {};
    return absolute.lexically_normal().native();
  };
  const std::wstring na = normal(a);
  const std::wstring nb = normal(b);
  // File names are case-insensitive: compared by the file system's own rule, ordinal with case ignored.
  if (!na.empty() && ::CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(),
                                            static_cast<int>(nb.size()), TRUE) == CSTR_EQUAL) {
    return true;
  }
  std::error_code ec;
  return fs::equivalent(fs::path(windows::widen(a)), fs::path(windows::widen(b)), ec) && !ec;
}

bool installerFetchesFFmpeg() {
  return true;
}

std::string ffmpegInstallCommand() {
  return std::string();
}

void showMessage(const std::string& title, const std::string& text, bool isError) {
  // user32 is loaded on first use: the host, which never shows a box, does not pay for it at every start.
  using MessageBoxFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
  static const MessageBoxFn messageBox = []() -> MessageBoxFn {
    auto user32 = DynamicLibrary::open({"user32.dll"});
    if (!user32) return nullptr;
    return reinterpret_cast<MessageBoxFn>(user32->symbol("MessageBoxW"));
  }();
  if (messageBox == nullptr) return;
  // A text holding a zero character has no UTF-16 form the box could take: it is left out.
  auto wide = [](const std::string& s) {
    return s.find('\0') == std::string::npos ? std::optional<std::wstring>(windows::widen(s)) : std::nullopt;
  };
  const auto wideTitle = wide(title);
  const auto wideText = wide(text);
  messageBox(nullptr, wideText ? wideText->c_str() : nullptr, wideTitle ? wideTitle->c_str() : nullptr,
             MB_OK | (isError ? MB_ICONERROR : MB_ICONINFORMATION));
}

UserLanguage userLanguage() {
  UserLanguage language;
  language.windowsLanguageID = ::GetUserDefaultUILanguage();
  return language;
}

}  // namespace marrowlight::platform
