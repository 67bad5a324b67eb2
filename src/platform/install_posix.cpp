#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/error_text.hpp"
#include "platform/files.hpp"
#include "platform/install.hpp"
#include "platform/posix/unique_fd.hpp"
#include "platform/system.hpp"

namespace marrowlight::platform {

namespace fs = std::filesystem;
using util::fail;
using util::Result;
using util::Status;

namespace {

struct BrowserFolder {
  const char* config;  // the browser's configuration folder, relative to the configuration root
};

#if defined(__APPLE__)
constexpr BrowserFolder kBrowsers[] = {
    {"Google/Chrome"}, {"Chromium"}, {"Microsoft Edge"}, {"BraveSoftware/Brave-Browser"}, {"Vivaldi"}};
#else
constexpr BrowserFolder kBrowsers[] = {
    {"google-chrome"}, {"chromium"}, {"microsoft-edge"}, {"BraveSoftware/Brave-Browser"}, {"vivaldi"}};
#endif
// Registered for when no browser has a configuration folder yet: the two most users install first.
constexpr std::size_t kDefaultBrowsers = 2;

Result<fs::path> configRoot() {
#if defined(__APPLE__)
  auto home = homeDir();
  if (!home) return fail(home.error());
  return fs::path(*home) / "Library" / "Application Support";
#else
  if (auto xdg = environmentValue("XDG_CONFIG_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg);
  }
  auto home = homeDir();
  if (!home) return fail(home.error());
  return fs::path(*home) / ".config";
#endif
}

bool isDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

Status writeManifest(const fs::path& folder, const std::string& hostName, std::string_view manifest,
                     InstallRecord& record) {
  if (auto st = createFolders(folder.string(), record.folders); !st) return st;
  const std::string target = (folder / (hostName + ".json")).string();
  if (auto st = writeFileReplacing(target, manifest, 0644); !st) return st;
  record.files.push_back(target);
  return {};
}

// Opens `root` and then, one by one and without following a link, each folder of `parts` but the last: the
// folder that holds `parts.back()`. Empty when one of them is a link, no folder or cannot be opened.
posix::UniqueFd openParentBelow(const std::string& root, const std::vector<std::string>& parts) {
  posix::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (std::size_t i = 0; dir && i + 1 < parts.size(); ++i) {
    dir.reset(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return dir;
}

// Removes the entry `name` of the open folder `dir` when it is of the kind `kind` (S_IFREG, S_IFDIR), looked
// at without following a link. A folder goes only when empty (the system refuses any other).
bool removeEntry(int dir, const std::string& name, mode_t kind) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || (st.st_mode & S_IFMT) != kind)
    return false;
  return ::unlinkat(dir, name.c_str(), kind == S_IFDIR ? AT_REMOVEDIR : 0) == 0;
}

}  // namespace

std::optional<std::string> nativeMessagingRoot() {
  auto root = configRoot();
  if (!root) return std::nullopt;
  return root->string();
}

Result<std::vector<std::string>> nativeMessagingFolders() {
  auto root = configRoot();
  if (!root) return fail(root.error());
  std::vector<std::string> folders;
  for (const auto& browser : kBrowsers)
    folders.push_back((*root / browser.config / "NativeMessagingHosts").string());
  return folders;
}

Status registerNativeHost(const std::string& hostName, const std::string& /*manifestPath*/,
                          std::string_view manifest, InstallRecord& record) {
  auto root = configRoot();
  if (!root) return fail("register native host: " + root.error().text());
  std::vector<fs::path> browsers;
  for (const auto& browser : kBrowsers) {
    if (isDirectory(*root / browser.config)) browsers.push_back(*root / browser.config);
  }
  if (browsers.empty()) {
    for (std::size_t i = 0; i < kDefaultBrowsers; ++i) browsers.push_back(*root / kBrowsers[i].config);
  }
  for (const auto& browser : browsers) {
    if (auto st = writeManifest(browser / "NativeMessagingHosts", hostName, manifest, record); !st) {
      return fail("register native host: " + st.error().text());
    }
  }
  return {};
}

void unregisterNativeHost(const std::string& hostName) {
  auto root = configRoot();
  if (!root) return;
  // The folders stay: whether they were there before is for the caller's record to say.
  for (const auto& browser : kBrowsers) {
    removeFileBelow(root->string(),
                    (*root / browser.config / "NativeMessagingHosts" / (hostName + ".json")).string());
  }
}

bool removeFileBelow(const std::string& root, const std::string& path) {
  auto parts = partsBelow(root, path);
  if (!parts) return false;
  auto dir = openParentBelow(root, *parts);
  return dir && removeEntry(dir.get(), parts->back(), S_IFREG);
}

bool removeEmptyFolder(const std::string& root, const std::string& path) {
  if (auto parts = partsBelow(root, path)) {
    auto dir = openParentBelow(root, *parts);
    return dir && removeEntry(dir.get(), parts->back(), S_IFDIR);
  }
  if (!isRootOrParent(root, path)) return false;
  // The root and its parents are the user's own path to it, links and all: only the folder itself must be
  // no link.
  fs::path folder = fs::path(path).lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  const fs::path name = folder.filename();
  const fs::path parent = folder.parent_path();
  if (name.empty()) return false;  // "/"
  posix::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir && removeEntry(dir.get(), name.string(), S_IFDIR);
}

Status removeRunningExecutable(const std::string& root, const std::string& executable,
                               const std::string& /*folder*/) {
  // The running program keeps its open image: the file can go at once, and its folder with the others.
  auto parts = partsBelow(root, executable);
  if (!parts) return {};
  auto dir = openParentBelow(root, *parts);
  if (!dir) return {};
  struct stat st {};
  if (::fstatat(dir.get(), parts->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return {};
  }
  if (::unlinkat(dir.get(), parts->back().c_str(), 0) != 0 && errno != ENOENT) {
    return fail("remove " + executable + ": " + errnoText(errno));
  }
  return {};
}

std::optional<std::string> systemPackageRemoval(const std::string& executable) {
#if defined(__linux__)
  for (const char* folder : {"/etc/opt/chrome/native-messaging-hosts", "/etc/chromium/native-messaging-hosts",
                             "/etc/opt/edge/native-messaging-hosts"}) {
    auto file = File::openForReading(std::string(folder) + "/org.marrowlight.native.json");
    if (!file) continue;
    std::string text(64 * 1024, '\0');
    auto n = file->readAt(0, text.data(), text.size());
    if (!n) continue;
    text.resize(*n);
    // The package writes the path as it is (no character of it needs escaping in JSON).
    auto at = text.find("\"path\": \"");
    if (at == std::string::npos) continue;
    at += 9;
    auto end = text.find('"', at);
    if (end != std::string::npos && samePath(text.substr(at, end - at), executable)) {
      return "sudo apt remove marrowlight";
    }
  }
#else
  (void)executable;
#endif
  return std::nullopt;
}

bool samePath(const std::string& a, const std::string& b) {
  auto normal = [](const std::string& p) -> std::string {
    std::error_code ec;
    fs::path absolute = fs::absolute(p, ec);
    if (ec) return {};
    return absolute.lexically_normal().string();
  };
  const std::string na = normal(a);
  const std::string nb = normal(b);
  if (!na.empty() && na == nb) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

bool installerFetchesFFmpeg() {
  return false;
}

std::string ffmpegInstallCommand() {
#if defined(__APPLE__)
  return "brew install ffmpeg";
#else
  return "sudo apt install ffmpeg";
#endif
}

void showMessage(const std::string& title, const std::string& text, bool /*isError*/) {
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  std::fflush(stderr);
}

UserLanguage userLanguage() {
  UserLanguage language;
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = environmentValue(name); value && !value->empty()) {
      language.locale = *value;
      break;
    }
  }
  return language;
}

}  // namespace marrowlight::platform
