// The real `marrowlight` installing and uninstalling in homes that users really have: folders that were there
// before the installation, links to folders of the user's own (a browser profile kept elsewhere, a
// NativeMessagingHosts folder shared with other hosts, the data folder holding the download list), links
// planted where the installer once wrote its temporary files, an installation by an older version that kept
// no record of what it made, and relative folder variables, which count as unset. Uninstalling takes away
// what installing made and nothing else, and never removes a link or anything reached through one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "support/scoped_env.hpp"
#include "support/setup_home.hpp"
#include "support/test_paths.hpp"

namespace marrowlight {
namespace {

namespace fs = std::filesystem;
using testing::manifestFor;
using testing::readFile;
using testing::TempHome;

// The program with `args`, run in the folder `cwd` (where a relative folder would land).
platform::RunResult runIn(const std::string& program, const fs::path& cwd, std::vector<std::string> args) {
  platform::RunOptions o;
  o.process.program = program;
  o.process.args = std::move(args);
  o.process.cwd = cwd.string();
  o.captureStdout = true;
  o.captureStderr = true;
  o.timeout = std::chrono::seconds(60);
  auto r = platform::run(o);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : platform::RunResult{};
}

// Small builders of a home, all relative to it.
void folder(const fs::path& home, const std::string& rel) {
  fs::create_directories(home / rel);
}
void file(const fs::path& home, const std::string& rel, const std::string& text) {
  fs::create_directories((home / rel).parent_path());
  std::ofstream(home / rel, std::ios::binary) << text;
}
// A symbolic link at `rel` to `target` (relative to the home too; it need not exist).
void link(const fs::path& home, const std::string& rel, const std::string& target) {
  fs::create_directories((home / rel).parent_path());
  fs::create_symlink(home / target, home / rel);
}

struct Case {
  const char* name;
  // The home as the user had it (besides TempHome's lived-in files).
  std::function<void(const fs::path& home)> prepare;
  // Variables for both runs; a value starting with "~/" is taken relative to the home.
  std::vector<std::pair<const char*, std::string>> env = {};
  // Where the installation must land, relative to the home.
  std::string installDir = ".local/share/Marrowlight";
  // Done between installing and uninstalling.
  std::function<void(const fs::path& home)> afterInstall = {};
  bool uninstallFromInstalledCopy = false;
  // What is still there after uninstalling besides the home as it was (relative to the home): what the
  // installation wrote through a link, which uninstalling leaves alone, and the folders an older version's
  // installation made without saying so.
  std::vector<std::string> leftovers = {};
};

TEST(Uninstall, RemovesWhatInstallingMadeAndNothingElse) {
  const Case cases[] = {
      {
          .name = "browser-folder-linked-to-a-profile",
          .prepare =
              [](const fs::path& h) {
                file(h, "profiles/chromium/Default/Preferences", "{\"profile\":1}");
                file(h, "profiles/chromium/Local State", "{}");
                link(h, ".config/chromium", "profiles/chromium");
              },
          .leftovers = {"profiles/chromium/NativeMessagingHosts",
                        "profiles/chromium/NativeMessagingHosts/org.marrowlight.native.json"},
      },
      {
          .name = "hosts-folder-linked-to-a-shared-one",
          .prepare =
              [](const fs::path& h) {
                folder(h, ".config/google-chrome/Default");
                file(h, "shared-hosts/com.other.host.json", "{\"name\":\"com.other.host\"}");
                link(h, ".config/google-chrome/NativeMessagingHosts", "shared-hosts");
              },
          .leftovers = {"shared-hosts/org.marrowlight.native.json"},
      },
      {
          .name = "install-folder-linked-to-the-download-list",
          .prepare =
              [](const fs::path& h) {
                file(h, "data/marrowlight/downloads.json", "{\"tasks\":[]}");
                link(h, ".local/share/Marrowlight", "data/marrowlight");
              },
          .leftovers = {"data/marrowlight/MarrowlightNativeHost",
                        "data/marrowlight/org.marrowlight.native.json",
                        "data/marrowlight/install-record.json"},
      },
      {
          .name = "install-folder-linked-by-an-older-version",
          .prepare =
              [](const fs::path& h) {
                file(h, "data/marrowlight/downloads.json", "{\"tasks\":[]}");
                link(h, ".local/share/Marrowlight", "data/marrowlight");
              },
          .afterInstall = [](const fs::path& h) { fs::remove(h / "data/marrowlight/install-record.json"); },
          // Nor which browser folders it made: they stay, emptied.
          .leftovers = {"data/marrowlight/MarrowlightNativeHost",
                        "data/marrowlight/org.marrowlight.native.json", ".config/google-chrome",
                        ".config/google-chrome/NativeMessagingHosts", ".config/chromium",
                        ".config/chromium/NativeMessagingHosts"},
      },
      {
          .name = "empty-folders-that-were-there-before",
          .prepare =
              [](const fs::path& h) {
                folder(h, ".config/microsoft-edge");
                folder(h, ".config/vivaldi/NativeMessagingHosts");
                folder(h, ".local/share/Marrowlight");
              },
          .uninstallFromInstalledCopy = true,
      },
      {
          .name = "folders-the-installation-made",
          .prepare = [](const fs::path&) {},
          .env = {{"XDG_CONFIG_HOME", "~/fresh/config"}, {"XDG_DATA_HOME", "~/fresh/data"}},
          .installDir = "fresh/data/Marrowlight",
      },
      {
          .name = "older-version-without-a-record",
          .prepare = [](const fs::path&) {},
          .afterInstall =
              [](const fs::path& h) { fs::remove(h / ".local/share/Marrowlight/install-record.json"); },
          // Which browser folders it made is not known: they stay, emptied.
          .leftovers = {".config/google-chrome", ".config/google-chrome/NativeMessagingHosts",
                        ".config/chromium", ".config/chromium/NativeMessagingHosts"},
      },
      {
          .name = "links-planted-at-the-temporary-names",
          .prepare =
              [](const fs::path& h) {
                file(h, "victims/manifest", "not the installer's\n");
                file(h, "victims/registration", "not the installer's either\n");
                folder(h, ".config/google-chrome/NativeMessagingHosts");
                link(h, ".local/share/Marrowlight/org.marrowlight.native.json.new", "victims/manifest");
                link(h, ".config/google-chrome/NativeMessagingHosts/org.marrowlight.native.json.new",
                     "victims/registration");
                // Dangling: writing through it would make the file.
                link(h, ".local/share/Marrowlight/MarrowlightNativeHost.new", "victims/program");
              },
      },
      {
          .name = "relative-folder-variables",
          .prepare = [](const fs::path&) {},
          .env = {{"LOCALAPPDATA", "rel-local"},
                  {"XDG_DATA_HOME", "rel-data"},
                  {"XDG_CONFIG_HOME", "rel-config"}},
      },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home(std::string("uninstall-") + c.name);
    const fs::path h = home.home();
    c.prepare(h);
    std::vector<std::unique_ptr<testing::ScopedEnv>> env;
    for (const auto& [name, value] : c.env) {
      const std::string text = value.starts_with("~/") ? (h / value.substr(2)).string() : value;
      env.push_back(std::make_unique<testing::ScopedEnv>(name, text));
    }
    const auto before = home.listing();

    auto installed = runIn(testing::hostBinary(), h, {"--install"});
    ASSERT_EQ(installed.status.code, 0) << installed.out << installed.err;
    const fs::path host = h / c.installDir / "MarrowlightNativeHost";
    EXPECT_EQ(readFile(h / c.installDir / "org.marrowlight.native.json"), manifestFor(host));
    EXPECT_TRUE(readFile(host) == readFile(testing::hostBinary())) << host << " is no copy of the program";
    // Everything that was there is as it was: nothing written through a link.
    const auto afterInstall = home.listing();
    for (const auto& [path, what] : before) {
      auto found = afterInstall.find(path);
      EXPECT_TRUE(found != afterInstall.end() && found->second == what)
          << path << " was " << what << ", now " << (found == afterInstall.end() ? "gone" : found->second);
    }
    if (c.afterInstall) c.afterInstall(h);

    const std::string uninstaller = c.uninstallFromInstalledCopy ? host.string() : testing::hostBinary();
    auto removed = runIn(uninstaller, h, {"--uninstall"});
    ASSERT_EQ(removed.status.code, 0) << removed.out << removed.err;
    auto after = home.listing();
    for (const auto& path : c.leftovers) {
      EXPECT_EQ(after.erase(path), 1u) << path << " is gone";
    }
    EXPECT_EQ(after, before);
  }
}

}  // namespace
}  // namespace marrowlight
