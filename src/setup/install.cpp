#include "setup/install.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/files.hpp"
#include "platform/install.hpp"
#include "platform/system.hpp"
#include "setup/ffmpeg_download.hpp"
#include "setup/installer_text.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace marrowlight::setup {

namespace fs = std::filesystem;
using util::fail;
using util::Json;
using util::Status;

namespace {

constexpr std::string_view kWarningPrefix = "伴侣进程已安装，但 FFmpeg 安装失败：";
constexpr std::size_t kCopyBuffer = 1 << 20;

bool isRegularFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(platform::utf8Path(path), ec);
}

void removeQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(platform::utf8Path(path), ec);
}

void report(const ProgressFn& progress, std::string_view text) {
  if (progress) progress(std::string(text));
}

bool validExtensionID(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

Status writeManifest(const std::string& path, const std::string& manifest) {
  if (auto st = platform::replaceFile(path, manifest, {.mode = 0644}); !st) return st;
  return platform::setMode(path, 0644);
}

// Steps 9 to 12 of an installation: the FFmpeg the host will use, fetched where the installer fetches its
// own.
void settleFFmpeg(const InstallPaths& paths, bool allowDownload, const ProgressFn& progress, Result& result) {
  ffmpeg::Info found = ffmpeg::Detect();
  if (found.Available && found.Source == "environment") {
    report(progress, kProgressFFmpegFound);
    result.FFmpeg = found;
    return;
  }
  if (isRegularFile(paths.ffmpeg)) {
    result.FFmpeg = ffmpeg::Inspect(paths.ffmpeg, "bundled");
    return;
  }
  if (platform::installerFetchesFFmpeg()) {
    if (allowDownload) {
      report(progress, kProgressPreparingFFmpeg);
      if (auto st = downloadFFmpeg(util::Context::background(), windowsFFmpegArchive(), paths.installDir);
          !st) {
        result.Warning = std::string(kWarningPrefix) + st.error().text();
      } else {
        result.FFmpegInstalled = true;
      }
    }
  } else {
    // FFmpeg comes from the system's packages here: say which command brings it.
    result.Warning = std::string(kWarningPrefix) +
                     "FFmpeg was not found; install it with: " + platform::ffmpegInstallCommand();
  }
  result.FFmpeg = isRegularFile(paths.ffmpeg) ? ffmpeg::Inspect(paths.ffmpeg, "bundled") : ffmpeg::Detect();
}

}  // namespace

Json toJson(const Result& result) {
  Json json = Json::object();
  json["installed"] = result.Installed;
  if (!result.InstallDir.empty()) json["installDir"] = result.InstallDir;
  json["ffmpeg"] = ffmpeg::toJson(result.FFmpeg);
  json["ffmpegInstalled"] = result.FFmpegInstalled;
  if (!result.Warning.empty()) json["warning"] = result.Warning;
  return json;
}

util::Result<InstallPaths> installPaths() {
  auto base = platform::localAppDataDir();
  if (!base || base->empty()) return fail("LOCALAPPDATA is not available");
  const fs::path dir = platform::utf8Path(*base) / "Marrowlight";
  InstallPaths paths;
  paths.installDir = platform::utf8String(dir);
  paths.executable = platform::utf8String(dir / platform::executableFileName("MarrowlightNativeHost"));
  paths.manifest = platform::utf8String(dir / (std::string(kNativeHostName) + ".json"));
  paths.ffmpeg = platform::utf8String(dir / platform::executableFileName("ffmpeg"));
  paths.notice = platform::utf8String(dir / "FFMPEG_SOURCE.txt");
  return paths;
}

std::string installFolderText() {
  auto paths = installPaths();
  return paths ? paths->installDir : "%LOCALAPPDATA%\\Marrowlight";
}

util::Result<std::vector<std::string>> normalizeExtensionIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> normalized;
  for (const auto& raw : ids) {
    std::string id = util::toLower(util::trimSpace(raw));
    if (id.empty() || std::find(normalized.begin(), normalized.end(), id) != normalized.end()) continue;
    if (!validExtensionID(id)) return fail("invalid browser extension ID: " + id);
    normalized.push_back(std::move(id));
  }
  if (normalized.empty()) return fail("at least one browser extension ID is required");
  return normalized;
}

std::string nativeManifest(const std::string& executablePath, const std::vector<std::string>& extensionIDs) {
  Json origins = Json::array();
  for (const auto& id : extensionIDs) origins.push_back("chrome-extension://" + id + "/");
  Json manifest = Json::object();
  manifest["name"] = kNativeHostName;
  manifest["description"] = "Marrowlight DLNA native companion";
  manifest["path"] = executablePath;
  manifest["type"] = "stdio";
  manifest["allowed_origins"] = std::move(origins);
  // The three characters can only stand inside strings here, so replacing them in the text is exact.
  std::string text = manifest.dump(2, ' ', false, Json::error_handler_t::replace);
  std::string escaped;
  for (char c : text) {
    if (c == '<')
      escaped += "\\u003c";
    else if (c == '>')
      escaped += "\\u003e";
    else if (c == '&')
      escaped += "\\u0026";
    else
      escaped += c;
  }
  return escaped;
}

Status copyFile(const std::string& source, const std::string& destination, int mode) {
  auto in = platform::File::openForReading(source);
  if (!in) return fail(in.error());
  auto out = platform::File::createUnique(destination + ".", ".new", 0600);
  if (!out) return fail(out.error());
  const std::string temp = out->path();
  auto copied = [&]() -> Status {
    std::string buffer(kCopyBuffer, '\0');
    for (std::uint64_t offset = 0;;) {
      auto n = in->readAt(offset, buffer.data(), buffer.size());
      if (!n) return fail(n.error());
      if (*n == 0) break;
      if (auto st = out->writeAt(offset, std::string_view(buffer.data(), *n)); !st) return st;
      offset += *n;
    }
    if (auto st = out->sync(); !st) return st;
    if (auto st = out->close(); !st) return st;
    if (auto st = platform::setMode(temp, mode); !st) return st;
    return platform::renameReplacing(temp, destination);
  }();
  if (!copied) {
    (void)out->close();
    removeQuietly(temp);
  }
  return copied;
}

util::Result<Result> Install(const std::vector<std::string>& extensionIDs, bool allowDownload,
                             const ProgressFn& progress) {
  auto ids = normalizeExtensionIDs(extensionIDs);
  if (!ids) return fail(ids.error());
  auto paths = installPaths();
  if (!paths) return fail(paths.error());
  std::error_code ec;
  fs::create_directories(platform::utf8Path(paths->installDir), ec);
  if (ec) return fail("create " + paths->installDir + ": " + ec.message());
  auto running = platform::executablePath();
  if (!running) return fail(running.error());
  // The installed copy may be the one running (installing again from it): it is already in place.
  if (!platform::samePath(*running, paths->executable)) {
    report(progress, kProgressInstalling);
    if (auto st = copyFile(*running, paths->executable, 0755); !st) return fail(st.error());
  }
  const std::string manifest = nativeManifest(paths->executable, *ids);
  if (auto st = writeManifest(paths->manifest, manifest); !st) return fail(st.error());
  if (auto st = platform::registerNativeHost(std::string(kNativeHostName), paths->manifest, manifest); !st) {
    return fail(st.error());
  }
  Result result;
  result.Installed = true;
  result.InstallDir = paths->installDir;
  settleFFmpeg(*paths, allowDownload, progress, result);
  return result;
}

util::Result<Result> Uninstall() {
  auto paths = installPaths();
  if (!paths) return fail(paths.error());
  platform::unregisterNativeHost(std::string(kNativeHostName));
  removeQuietly(paths->manifest);
  removeQuietly(paths->ffmpeg);
  removeQuietly(paths->notice);
  auto running = platform::executablePath();
  if (running && platform::samePath(*running, paths->executable)) {
    if (auto st = platform::removeRunningExecutable(*running, paths->installDir); !st)
      return fail(st.error());
  } else {
    removeQuietly(paths->executable);
    removeQuietly(paths->installDir);  // only when empty
    // A host the system's package manager installed for all users stays reachable after removing this
    // user's copy: saying "uninstalled" would be wrong, so say how it goes.
    if (running) {
      if (auto command = platform::systemPackageRemoval(*running)) {
        return fail(
            "Marrowlight is installed for all users by the system's package manager; remove it with: " +
            *command);
      }
    }
  }
  Result result;
  result.FFmpeg = ffmpeg::Detect();
  return result;
}

}  // namespace marrowlight::setup
