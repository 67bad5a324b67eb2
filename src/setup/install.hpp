// Installing the host for the browsers and removing it again, per user and without administrator rights.
//
// Install copies the running executable into the install folder (<application data>/Marrowlight, where the
// application data folder is LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share), writes the native
// messaging manifest beside it, registers the host with the browsers (platform::registerNativeHost) and makes
// sure an FFmpeg is available: the system's, one already in the install folder, or, where the installer
// fetches its own (Windows), a freshly downloaded and verified one. Every file is written under a new name
// created exclusively and renamed into place, so a link planted beside it is never written through. The
// folders it made and the files it wrote are kept in a record in the install folder. Uninstall takes all of
// that away again, the running executable included when it is the installed copy, and nothing else: only
// folders the record names (when empty), never a link or anything reached through one.
// Thread safety: Install and Uninstall must not run at once (in this process or another).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ffmpeg/detect.hpp"
#include "util/error.hpp"

namespace marrowlight::setup {

inline constexpr std::string_view kNativeHostName = "org.marrowlight.native";

// The outcome of Install and Uninstall.
struct Result {
  bool Installed = false;        // "installed": true after an installation, false after uninstalling
  std::string InstallDir;        // "installDir" (left out when empty): empty after uninstalling
  ffmpeg::Info FFmpeg;           // "ffmpeg": the FFmpeg the host will use
  bool FFmpegInstalled = false;  // "ffmpegInstalled": this installation downloaded FFmpeg
  std::string Warning;           // "warning" (left out when empty): no usable FFmpeg after installing
};
util::Json toJson(const Result& result);

struct InstallPaths {
  std::string installDir;  // <application data>/Marrowlight
  std::string executable;  // installDir/MarrowlightNativeHost (".exe" on Windows)
  std::string manifest;    // installDir/org.marrowlight.native.json
  std::string ffmpeg;      // installDir/ffmpeg (".exe")
  std::string notice;      // installDir/FFMPEG_SOURCE.txt
  std::string record;      // installDir/install-record.json: what installing made (folders, files)
  std::string appDataDir;  // <application data>, the folder the install folder is in
};
// The paths, derived from the environment on every call. Error "LOCALAPPDATA is not available" when there is
// no application data folder.
util::Result<InstallPaths> installPaths();
// The install folder as the installer shows it; "%LOCALAPPDATA%\Marrowlight" when there is none.
std::string installFolderText();

// Reports a progress text (one of kProgress*, installer_text.hpp). May be empty.
using ProgressFn = std::function<void(const std::string& text)>;

// Installs for the extension IDs (normalised first; nothing is done when one is invalid). `allowDownload`
// lets the installer fetch FFmpeg where it fetches its own. A missing FFmpeg is a warning, not a failure. On
// error the Result is not given and what was done so far stays (a second Install finishes it); the record
// names it (once the install folder is there), and a later Install adds to the record what it makes.
util::Result<Result> Install(const std::vector<std::string>& extensionIDs, bool allowDownload,
                             const ProgressFn& progress);

// Removes the registrations, the manifests, FFmpeg and its notice, the installed executable and the record,
// then the folders the record says installing made, each when empty. Nothing is removed at a symbolic link
// or through one (below the application data folder and the browsers' configuration folder, which the
// user's settings name): what installing wrote through a link stays. Without a record (an installation by a
// version that kept none) only the install folder is removed of the folders, when empty and no link.
// Anything that is not there is skipped. When the running program is a system-wide installation of the
// package manager (platform::systemPackageRemoval), this user's files are removed and the error says which
// command removes the rest.
util::Result<Result> Uninstall();

// Trims and lower-cases each ID, drops empty ones and repeats; every ID must be 32 letters from a to p.
// Errors: "invalid browser extension ID: <id>", "at least one browser extension ID is required".
util::Result<std::vector<std::string>> normalizeExtensionIDs(const std::vector<std::string>& ids);

// The manifest: name, description, path, "stdio" and one "chrome-extension://<id>/" origin per ID, as JSON
// with two-space indentation, "<", ">" and "&" written as \u003c, \u003e, \u0026, and no final line feed.
std::string nativeManifest(const std::string& executablePath, const std::vector<std::string>& extensionIDs);

// Copies `source` to `destination` byte for byte with permissions `mode` (exactly, whatever the umask). The
// copy is written beside the destination under a new name and renamed over it, so the destination is always
// either the old file whole or the new one whole, and a failed copy leaves nothing behind.
util::Status copyFile(const std::string& source, const std::string& destination, int mode = 0755);

}  // namespace marrowlight::setup
