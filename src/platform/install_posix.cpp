#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/error_text.hpp"
#include "platform/files.hpp"
#include "platform/install.hpp"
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

Status writeManifest(const fs::path& folder, const std::string& hostName, std::string_view manifest) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("create " + folder.string() + ": " + ec.message());
  const std::string target = (folder / (hostName + ".json")).string();
  if (auto st = replaceFile(target, manifest, {.mode = 0644}); !st) return st;
  return setMode(target, 0644);
}

}  // namespace

Result<std::vector<std::string>> nativeMessagingFolders() {
  auto root = configRoot();
  if (!root) return fail(root.error());
  std::vector<std::string> folders;
  for (const auto& browser : kBrowsers)
    folders.push_back((*root / browser.config / "NativeMessagingHosts").string());
  return folders;
}

Status registerNativeHost(const std::string& hostName, const std::string& /*manifestPath*/,
                          std::string_view manifest) {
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
    if (auto st = writeManifest(browser / "NativeMessagingHosts", hostName, manifest); !st) {
      return fail("register native host: " + st.error().text());
    }
  }
  return {};
}

void unregisterNativeHost(const std::string& hostName) {
  auto root = configRoot();
  if (!root) return;
  for (const auto& browser : kBrowsers) {
    const fs::path browserFolder = *root / browser.config;
    const fs::path folder = browserFolder / "NativeMessagingHosts";
    std::error_code ec;
    fs::remove(folder / (hostName + ".json"), ec);
    // fs::remove deletes a folder only when it is empty; anything the browser or the user keeps there stays.
    fs::remove(folder, ec);
    fs::remove(browserFolder, ec);
  }
}

Status removeRunningExecutable(const std::string& executable, const std::string& installDir) {
  if (::unlink(executable.c_str()) != 0 && errno != ENOENT) {
    return fail("remove " + executable + ": " + errnoText(errno));
  }
  std::error_code ec;
  fs::remove(installDir, ec);  // only when empty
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
