// A throwaway home folder for installer tests: HOME, XDG_CONFIG_HOME and XDG_DATA_HOME point into a fresh
// temporary folder (LOCALAPPDATA unset) for the life of the object, so an installation never touches the real
// home; and a listing of everything in it, to show what an installation or a removal changed.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace marrowlight::testing {

class TempHome {
 public:
  // `name` keeps parallel tests apart. A lived-in home: configuration and data folders holding other files.
  explicit TempHome(const std::string& name)
      : root_(makeRoot(name)),
        home_("HOME", (root_ / "home").string()),
        config_("XDG_CONFIG_HOME", (root_ / "home/.config").string()),
        data_("XDG_DATA_HOME", (root_ / "home/.local/share").string()),
        local_("LOCALAPPDATA", std::nullopt) {
    std::filesystem::create_directories(root_ / "home/.config/some-app");
    std::filesystem::create_directories(root_ / "home/.local/share/applications");
    std::ofstream(root_ / "home/.config/some-app/settings.ini") << "[x]\ny=1\n";
    std::ofstream(root_ / "home/.bashrc") << "# shell\n";
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path config() const { return root_ / "home/.config"; }
  std::filesystem::path installDir() const { return root_ / "home/.local/share/Marrowlight"; }
  std::filesystem::path installedHost() const { return installDir() / "MarrowlightNativeHost"; }

  // Every path under the home with its permission bits ("0755 .local/share/Marrowlight"), sorted; file
  // contents by size. Paths under the folders `skip` (relative to the home) are left out.
  std::map<std::string, std::string> listing(const std::vector<std::string>& skip = {}) const {
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home())) {
      std::string rel = std::filesystem::relative(entry.path(), home()).string();
      bool skipped = false;
      for (const auto& s : skip) skipped = skipped || rel == s || rel.starts_with(s + "/");
      if (skipped) continue;
      std::ostringstream text;
      text << std::oct
           << static_cast<int>(std::filesystem::symlink_status(entry.path()).permissions() &
                               std::filesystem::perms::mask)
           << std::dec;
      if (entry.is_regular_file()) text << " " << entry.file_size() << " bytes";
      entries[rel] = text.str();
    }
    return entries;
  }

 private:
  static std::filesystem::path makeRoot(const std::string& name) {
    auto root = std::filesystem::path(scratchDir()) / ("home-" + name);
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "home");
    return root;
  }

  std::filesystem::path root_;
  ScopedEnv home_, config_, data_, local_;
};

inline int fileMode(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return -1;
  return static_cast<int>(status.permissions() & std::filesystem::perms::mask);
}

}  // namespace marrowlight::testing
