// A throwaway home folder for installer tests: HOME, XDG_CONFIG_HOME and XDG_DATA_HOME point into a fresh
// temporary folder (LOCALAPPDATA unset) for the life of the object, so an installation never touches the real
// home; and a listing of everything in it, to show what an installation or a removal changed.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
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

  // Every path under the home with its permission bits and, for a file, its size and a hash of its contents
  // ("0644 12 bytes 5d1e..."); a symbolic link as "link -> <target>", not followed. Sorted. Paths under the
  // folders `skip` (relative to the home) are left out.
  std::map<std::string, std::string> listing(const std::vector<std::string>& skip = {}) const {
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home())) {
      // Lexically: relative() would follow a link to where it leads.
      std::string rel = entry.path().lexically_relative(home()).string();
      bool skipped = false;
      for (const auto& s : skip) skipped = skipped || rel == s || rel.starts_with(s + "/");
      if (skipped) continue;
      const auto status = entry.symlink_status();
      if (std::filesystem::is_symlink(status)) {
        entries[rel] = "link -> " + std::filesystem::read_symlink(entry.path()).string();
        continue;
      }
      std::ostringstream text;
      text << std::oct << static_cast<int>(status.permissions() & std::filesystem::perms::mask) << std::dec;
      if (std::filesystem::is_regular_file(status)) {
        text << " " << entry.file_size() << " bytes";
        // Small files by their contents too (a rewrite of the same length shows); programs by size only.
        if (entry.file_size() <= (1u << 20))
          text << " " << std::hex << std::hash<std::string>{}(readFile(entry.path()));
      }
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

// The manifest installing writes for the host at `host`, with the extension ID of a default build.
inline std::string manifestFor(const std::filesystem::path& host) {
  return "{\n  \"name\": \"org.marrowlight.native\",\n  \"description\": \"Marrowlight DLNA native "
         "companion\",\n"
         "  \"path\": \"" +
         host.string() +
         "\",\n  \"type\": \"stdio\",\n  \"allowed_origins\": [\n"
         "    \"chrome-extension://ngifnnpnknglofkabncnhbfimlekfpmf/\"\n  ]\n}";
}

inline int fileMode(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return -1;
  return static_cast<int>(status.permissions() & std::filesystem::perms::mask);
}

}  // namespace marrowlight::testing
