// Facts about this machine and this process that differ between operating systems: paths, names, the
// search-path lookup and secure random bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace marrowlight::platform {

// "linux/amd64", "windows/amd64", ...: operating system and CPU architecture this build runs on.
std::string platformName();

// The file name of an executable on this platform: "ffmpeg" here, "ffmpeg.exe" on Windows.
std::string executableFileName(std::string_view base);

// Absolute path of the running executable.
util::Result<std::string> executablePath();

// The system's temporary folder (TMPDIR, else /tmp).
std::string tempDir();

// The user's home folder (HOME, else the password database).
util::Result<std::string> homeDir();

// The per-user application data folder: LOCALAPPDATA when set; else XDG_DATA_HOME; else ~/.local/share.
util::Result<std::string> localAppDataDir();

// Looks `file` up in the directories of PATH and gives the absolute path of the first regular, executable
// hit. The current directory never counts: empty and relative PATH entries are skipped. A name holding a
// path separator is not searched (error). Error kind kNotFound when nothing matches.
util::Result<std::string> lookPath(std::string_view file);

// `size` bytes from the operating system's secure random source.
util::Result<std::string> randomBytes(std::size_t size);

}  // namespace marrowlight::platform
