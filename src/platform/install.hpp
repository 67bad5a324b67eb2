// What installing the host for the browsers means on this operating system: where the browsers look for a
// native messaging host, how a host is registered with them and taken away again, how the running executable
// removes itself, whether an FFmpeg is fetched by the installer or comes from the system, how a message
// reaches a user who started the program by hand, and the user's language.
//
// Linux: a registration is the manifest file `<host name>.json` in the per-user NativeMessagingHosts folder
// of each browser whose configuration folder exists under $XDG_CONFIG_HOME (else ~/.config): google-chrome,
// chromium, microsoft-edge, BraveSoftware/Brave-Browser, vivaldi; when none exists, Chrome's and Chromium's.
// macOS: the same five under ~/Library/Application Support (Google/Chrome, Chromium, Microsoft Edge,
// BraveSoftware/Brave-Browser, Vivaldi). Windows: a registry key per browser whose default value is the path
// of the manifest in the install folder. Thread safety: the functions may be called from any thread; two
// installs at once must not run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace marrowlight::platform {

// The per-user NativeMessagingHosts folders of every browser this system knows (existing or not), in the
// order above.
util::Result<std::vector<std::string>> nativeMessagingFolders();

// Registers the native messaging host `hostName` whose manifest, `manifest`, was written to `manifestPath`.
// POSIX: writes the same bytes as `<folder>/<hostName>.json`, mode 0644, replacing an older one atomically,
// for each browser installed for this user (its configuration folder exists), or for Chrome and Chromium
// when none is. The error names the folder and the reason: "register native host: <reason>".
util::Status registerNativeHost(const std::string& hostName, const std::string& manifestPath,
                                std::string_view manifest);

// Removes every registration of `hostName` from every browser's folder. A NativeMessagingHosts folder left
// empty is removed, and so is a browser folder left empty (one the installer made when no browser was there).
// Failures are ignored: what can be removed is.
void unregisterNativeHost(const std::string& hostName);

// Removes the installed executable that is running this very process, and then its folder when empty.
// POSIX deletes the file at once (the running program keeps its open image); Windows cannot, and hands the
// removal to a script that runs after this process has ended.
util::Status removeRunningExecutable(const std::string& executable, const std::string& installDir);

// When `executable` is the host of a system-wide installation made by the system's package manager (a
// manifest in a browser's system folder names it: /etc/opt/chrome, /etc/chromium, /etc/opt/edge), the
// command that removes it ("sudo apt remove marrowlight"); std::nullopt otherwise, and always on Windows.
std::optional<std::string> systemPackageRemoval(const std::string& executable);

// Whether the path names the same file as `b`: the same absolute, lexically normalised text (letter case
// ignored on Windows, where file names are case-insensitive), or the same file on disk (a link or a second
// name of it).
bool samePath(const std::string& a, const std::string& b);

// True where the installer fetches an FFmpeg build of its own (Windows); false where FFmpeg comes from the
// system's package manager.
bool installerFetchesFFmpeg();
// The command a user runs to get FFmpeg from the system ("sudo apt install ffmpeg"); empty where the
// installer fetches one.
std::string ffmpegInstallCommand();

// Tells a user who started the program by hand: a message box on Windows; the title and the text on
// standard error elsewhere. Returns when the user has seen it (closed the box).
void showMessage(const std::string& title, const std::string& text, bool isError);

// The user's interface language as the system states it: on Windows the UI language identifier
// (GetUserDefaultUILanguage); elsewhere the first non-empty of LANGUAGE, LC_ALL, LC_MESSAGES and LANG.
struct UserLanguage {
  std::optional<std::uint16_t> windowsLanguageID;
  std::string locale;  // "zh_TW.UTF-8", "ja_JP", "en_US:en", "C", ... (empty when nothing is set)
};
UserLanguage userLanguage();

}  // namespace marrowlight::platform

namespace marrowlight::platform {

// The Windows script that removes the running executable once its process has ended: it waits about two
// seconds, then tries to delete the executable about once a second, for at most about a minute (a file that a
// virus scanner or another program holds open must not keep a hidden cmd.exe running for ever), removes the
// install folder and deletes itself. Lines end with CR LF; "%" in a path is doubled, since cmd.exe would
// read it as the start of a variable. Pure text: built and tested everywhere, run on Windows only.
std::string selfRemovalScript(const std::string& executable, const std::string& installDir);

}  // namespace marrowlight::platform
