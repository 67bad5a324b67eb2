// Facts about this machine and this process that differ between operating systems: paths, names, the
// environment, the search-path lookup, secure random bytes and process-wide signal settings.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace marrowlight::platform {

// "linux/amd64", "windows/amd64", ...: operating system and CPU architecture this build runs on.
std::string platformName();

// The value of the environment variable `name`; nullopt when it is not set (an empty value is a value).
// Thread safety: may be called from any thread at once, provided no thread changes the environment meanwhile
// (setenv, putenv); this program does not change it once running, only tests do, before they start threads.
std::optional<std::string> environmentValue(std::string_view name);

// The program's arguments after its name, as UTF-8. main's argv is in the system's code page on Windows,
// where a file name such as "视频.mp4" would not come through: there they are read from the wide command
// line.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// The file name of an executable on this platform: "ffmpeg" here, "ffmpeg.exe" on Windows.
std::string executableFileName(std::string_view base);

// Absolute path of the running executable.
util::Result<std::string> executablePath();

// The system's temporary folder (TMPDIR, else /tmp).
std::string tempDir();

// The user's home folder (HOME, else the password database).
util::Result<std::string> homeDir();

// The per-user application data folder: LOCALAPPDATA when set; else XDG_DATA_HOME; else ~/.local/share
// (Windows: LOCALAPPDATA, else an error). A relative value counts as unset.
util::Result<std::string> localAppDataDir();

// Looks `file` up in the directories of PATH and gives the absolute path of the first regular, executable
// hit. The current directory never counts: empty and relative PATH entries are skipped. A name holding a
// path separator is not searched (error). Error kind kNotFound when nothing matches.
util::Result<std::string> lookPath(std::string_view file);

// `size` bytes from the operating system's secure random source.
util::Result<std::string> randomBytes(std::size_t size);

// Makes a write to a pipe or socket whose reader has gone fail with an error instead of ending this process
// (POSIX: SIGPIPE ignored process-wide, unless the program installed its own handler, which stays). Children
// started through platform::Process still start with the default behaviour. Idempotent and thread-safe.
void ignoreSigpipe();

}  // namespace marrowlight::platform
