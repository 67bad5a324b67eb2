/*
 * Gives tests a per-process scratch folder, a permission check and a platform name. The folder is
 * created by the first scratchDir() call and belongs to a function-local static, so a run that
 * never asks for one creates nothing.
 */
#include "support/test_paths.hpp"

#ifndef _WIN32
#include <sys/utsname.h>
#endif
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

namespace marrowlight::testing {

namespace {
struct Scratch {
  std::filesystem::path path;
  Scratch() {
    path = std::filesystem::temp_directory_path() / ("marrowlight-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
  }
  ~Scratch() {
    // With an error_code a failed removal is ignored; an exception leaving this destructor would
    // end the process.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};
}  // namespace

std::string scratchDir() {
  static Scratch scratch;
  return scratch.path.string();
}

bool hasMode(const std::string& path, int mode) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return false;
#ifdef _WIN32
  (void)mode;
  return true;
#else
  // The mask keeps the set-id and sticky bits, so a folder with 01755 does not match 0755.
  return static_cast<int>(status.permissions() & std::filesystem::perms::mask) == mode;
#endif
}

std::string machinePlatformName() {
#ifdef _WIN32
  return "windows/amd64";  // the only Windows build made
#else
  utsname names{};
  if (::uname(&names) != 0) return "unknown";
  const std::map<std::string, std::string> systems{{"Linux", "linux"}, {"Darwin", "darwin"}, {"FreeBSD", "freebsd"}};
  const std::map<std::string, std::string> machines{{"x86_64", "amd64"}, {"amd64", "amd64"}, {"aarch64", "arm64"},
                                                    {"arm64", "arm64"},  {"i686", "386"},    {"i386", "386"}};
  auto system = systems.find(names.sysname);
  auto machine = machines.find(names.machine);
  std::string arch = machine != machines.end() ? machine->second : names.machine;
  // Covers names such as armv6l and armv7l; aarch64 has already become arm64 and does not match
  // the prefix.
  if (arch.starts_with("armv")) arch = "arm";
  return (system != systems.end() ? system->second : names.sysname) + "/" + arch;
#endif
}

}  // namespace marrowlight::testing
