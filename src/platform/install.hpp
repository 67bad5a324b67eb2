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

// What an installation made, so that removing it takes away that and nothing else. Paths are absolute.
struct InstallRecord {
  std::vector<std::string> folders;  // folders that were not there before it, each parent before its children
  std::vector<std::string> files;    // files it wrote: created, or replaced with its own
};

// The folder the browsers' per-user NativeMessagingHosts folders lie under ($XDG_CONFIG_HOME when absolute,
// else ~/.config; ~/Library/Application Support on macOS); none on Windows, where the registrations are
// registry keys.
std::optional<std::string> nativeMessagingRoot();

// The per-user NativeMessagingHosts folders of every browser this system knows (existing or not), in the
// order above.
util::Result<std::vector<std::string>> nativeMessagingFolders();

// Registers the native messaging host `hostName` whose manifest, `manifest`, was written to `manifestPath`.
// POSIX: writes the same bytes as `<folder>/<hostName>.json`, mode 0644, replacing an older one atomically
// (writeFileReplacing), for each browser installed for this user (its configuration folder exists), or for
// Chrome and Chromium when none is. The folders it makes and the files it writes are added to `record`, also
// when it fails part way. The error names the folder and the reason: "register native host: <reason>".
util::Status registerNativeHost(const std::string& hostName, const std::string& manifestPath,
                                std::string_view manifest, InstallRecord& record);

// Removes every registration of `hostName`: Windows deletes its registry keys; POSIX removes
// `<hostName>.json` from each browser's NativeMessagingHosts folder where removeFileBelow allows it, and no
// folder. Failures are ignored: what can be removed is.
void unregisterNativeHost(const std::string& hostName);

// Creates the folder `path` with every missing parent (0755, less the umask) and appends the ones it made to
// `created`, parents first; a folder that is there already (or a link to one) is used as it is. On failure
// the folders made so far are in `created` too. Error: "create <path>: <reason>".
util::Status createFolders(const std::string& path, std::vector<std::string>& created);

// Replaces the file `path` (or creates it) with `contents` and the permission bits `mode` exactly (whatever
// the umask): the contents go into a new file beside it, created exclusively under a random name so that
// nothing planted there (a link) is ever written through, which is then renamed over `path`; the folder is
// synced. A reader finds the old file whole or the new one whole; on failure the new file is removed.
util::Status writeFileReplacing(const std::string& path, std::string_view contents, int mode);

// Removal that never follows a link. `root` is a folder the user chose (the application data folder, the
// browsers' configuration folder), taken as it is; below it, no part of the path may be a symbolic link (or
// a junction or other reparse point on Windows), so nothing is removed at a link or reached through one.
//
// removeFileBelow removes the regular file `path` lying below `root`. removeEmptyFolder removes the folder
// `path` when it is empty and is no link: a folder below `root` (no link on the way), or `root` itself or
// one of its parents. Either returns whether it removed `path`; a path outside these, `..` parts, a link or
// anything else there is left alone.
bool removeFileBelow(const std::string& root, const std::string& path);
bool removeEmptyFolder(const std::string& root, const std::string& path);

// Removes the installed executable that is running this very process, lying below `root` as for
// removeFileBelow, and then, when `folder` is not empty, that folder when empty and no link (as for
// removeEmptyFolder). POSIX deletes the file at once (the running program keeps its open image) and leaves
// the folder to the caller, who removes it like any other; Windows cannot, and hands both removals to a
// script that runs after this process has ended.
util::Status removeRunningExecutable(const std::string& root, const std::string& executable,
                                     const std::string& folder);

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
// install folder when it is empty (only that folder, and none when `installDir` is empty) and deletes itself.
// Lines end with CR LF; "%" in a path is doubled, since cmd.exe would read it as the start of a variable.
// Pure text: built and tested everywhere, run on Windows only.
std::string selfRemovalScript(const std::string& executable, const std::string& installDir);

// How a path stands to a root folder, for the systems' removal code; lexical only (both made normal, neither
// looked up). partsBelow gives the names leading from `root` down to `path` ("a", "b" for root/a/b); nullopt
// when `path` is not below `root` (`root` itself included) or either is not absolute. isRootOrParent: `path`
// is `root` or one of its parents.
std::optional<std::vector<std::string>> partsBelow(const std::string& root, const std::string& path);
bool isRootOrParent(const std::string& root, const std::string& path);

}  // namespace marrowlight::platform
