#include "setup/install.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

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

// The record is small: a few paths.
constexpr std::uint64_t kMaxRecordBytes = 1 << 20;

void addOnce(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// The installation's record from `path`; nullopt when there is none or it cannot be read (an installation
// by a version that kept none). Installing renames a file of its own there: anything else (a link, a FIFO
// that would keep the open waiting) is no record of ours.
std::optional<platform::InstallRecord> readRecord(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(platform::utf8Path(path), ec))) return std::nullopt;
  auto file = platform::File::openForReading(path);
  if (!file) return std::nullopt;
  std::string text;
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    auto n = file->readAt(text.size(), buffer.data(), buffer.size());
    if (!n) return std::nullopt;
    if (*n == 0) break;
    text.append(buffer.data(), *n);
    if (text.size() > kMaxRecordBytes) return std::nullopt;
  }
  auto json = util::parseJson(text);
  if (!json || !json->is_object()) return std::nullopt;
  platform::InstallRecord record;
  for (auto [key, list] : {std::pair{"folders", &record.folders}, std::pair{"files", &record.files}}) {
    auto found = json->find(key);
    if (found == json->end() || !found->is_array()) return std::nullopt;
    for (const auto& item : *found) {
      if (!item.is_string()) return std::nullopt;
      addOnce(*list, item.get<std::string>());
    }
  }
  return record;
}

Status writeRecord(const std::string& path, const platform::InstallRecord& record) {
  Json json = Json::object();
  json["folders"] = record.folders;
  json["files"] = record.files;
  return platform::writeFileReplacing(path, json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n",
                                      0644);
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
  paths.record = platform::utf8String(dir / "install-record.json");
  paths.appDataDir = *base;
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

namespace {

// Steps 4 to 7 of an installation: the program, the manifest and the registrations, each added to `record`
// as it is written.
Status placeFiles(const InstallPaths& paths, const std::vector<std::string>& ids, const ProgressFn& progress,
                  platform::InstallRecord& record) {
  auto running = platform::executablePath();
  if (!running) return fail(running.error());
  // The installed copy may be the one running (installing again from it): it is already in place.
  if (!platform::samePath(*running, paths.executable)) {
    report(progress, kProgressInstalling);
    if (auto st = copyFile(*running, paths.executable, 0755); !st) return st;
  }
  addOnce(record.files, paths.executable);
  const std::string manifest = nativeManifest(paths.executable, ids);
  if (auto st = platform::writeFileReplacing(paths.manifest, manifest, 0644); !st) return st;
  addOnce(record.files, paths.manifest);
  platform::InstallRecord registered;
  auto st = platform::registerNativeHost(std::string(kNativeHostName), paths.manifest, manifest, registered);
  for (const auto& folder : registered.folders) addOnce(record.folders, folder);
  for (const auto& file : registered.files) addOnce(record.files, file);
  return st;
}

// The names an installation writes files under: a recorded file of another name is not ours to remove.
bool ourFileName(const InstallPaths& paths, const std::string& file) {
  const fs::path name = platform::utf8Path(file).filename();
  for (const auto& known : {paths.executable, paths.manifest, paths.ffmpeg, paths.notice}) {
    if (name == platform::utf8Path(known).filename()) return true;
  }
  return false;
}

// The number of names in a path: folders deeper down are removed before the ones holding them.
std::size_t depth(const std::string& path) {
  const fs::path p = platform::utf8Path(path).lexically_normal();
  return static_cast<std::size_t>(std::distance(p.begin(), p.end()));
}

}  // namespace

util::Result<Result> Install(const std::vector<std::string>& extensionIDs, bool allowDownload,
                             const ProgressFn& progress) {
  auto ids = normalizeExtensionIDs(extensionIDs);
  if (!ids) return fail(ids.error());
  auto paths = installPaths();
  if (!paths) return fail(paths.error());
  // What an earlier installation made is still this one's to take away: installing again adds to it.
  platform::InstallRecord record = readRecord(paths->record).value_or(platform::InstallRecord{});
  std::vector<std::string> made;
  const Status folder = platform::createFolders(paths->installDir, made);
  for (const auto& path : made) addOnce(record.folders, path);
  if (!folder) return fail(folder.error());
  const Status placed = placeFiles(*paths, *ids, progress, record);
  // Written also after a failure, so that uninstalling takes away what was made before it.
  const Status recorded = writeRecord(paths->record, record);
  if (!placed) return fail(placed.error());
  if (!recorded) return fail(recorded.error());
  Result result;
  result.Installed = true;
  result.InstallDir = paths->installDir;
  settleFFmpeg(*paths, allowDownload, progress, result);
  return result;
}

util::Result<Result> Uninstall() {
  auto paths = installPaths();
  if (!paths) return fail(paths.error());
  const std::optional<platform::InstallRecord> record = readRecord(paths->record);
  // Nothing is removed at a link or through one: each path is removed below the folder the user's settings
  // name (platform::removeFileBelow), and only folders the installation made, when empty.
  std::vector<std::string> roots = {paths->appDataDir};
  if (auto browsers = platform::nativeMessagingRoot()) roots.push_back(*browsers);
  auto removeFile = [&](const std::string& file) {
    for (const auto& root : roots) {
      if (platform::removeFileBelow(root, file)) return;
    }
  };
  platform::unregisterNativeHost(std::string(kNativeHostName));
  if (record) {
    for (const auto& file : record->files) {
      if (ourFileName(*paths, file)) removeFile(file);
    }
  }
  for (const auto& file : {paths->manifest, paths->ffmpeg, paths->notice, paths->record}) removeFile(file);
  // The folders it made, deepest first. Without a record (an older version's installation) only the install
  // folder, which it always made: which browser folders were there before is not known.
  std::vector<std::string> folders = record ? record->folders : std::vector<std::string>{paths->installDir};
  std::stable_sort(folders.begin(), folders.end(),
                   [](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  const bool madeInstallDir = std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
    return platform::samePath(folder, paths->installDir);
  });

  auto running = platform::executablePath();
  const bool self = running && platform::samePath(*running, paths->executable);
  if (self) {
    if (auto st = platform::removeRunningExecutable(paths->appDataDir, paths->executable,
                                                    madeInstallDir ? paths->installDir : std::string());
        !st) {
      return fail(st.error());
    }
  } else {
    removeFile(paths->executable);
  }
  for (const auto& folder : folders) {
    for (const auto& root : roots) {
      if (platform::removeEmptyFolder(root, folder)) break;
    }
  }
  // A host the system's package manager installed for all users stays reachable after removing this
  // user's copy: saying "uninstalled" would be wrong, so say how it goes.
  if (!self && running) {
    if (auto command = platform::systemPackageRemoval(*running)) {
      return fail("Marrowlight is installed for all users by the system's package manager; remove it with: " +
                  *command);
    }
  }
  Result result;
  result.FFmpeg = ffmpeg::Detect();
  return result;
}

}  // namespace marrowlight::setup
