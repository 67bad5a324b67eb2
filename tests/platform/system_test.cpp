#include "platform/system.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace marrowlight::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

void writeFile(const fs::path& path, fs::perms perms) {
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  fs::permissions(path, perms);
}

// A folder tree where the program "mlprobe" is found in the current directory, in a relative folder, as a
// non-executable file, as a folder, and as a real executable in bin/.
class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(testing::scratchDir()) / "lookpath";
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "plain");
    fs::create_directories(root_ / "dirs" / "mlprobe");
    writeFile(root_ / "mlprobe", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    writeFile(root_ / "bin" / "mlprobe", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    writeFile(root_ / "plain" / "mlprobe", fs::perms::owner_read | fs::perms::owner_write);
    oldCwd_ = fs::current_path();
    fs::current_path(root_);
  }
  void TearDown() override { fs::current_path(oldCwd_); }

  fs::path root_;
  fs::path oldCwd_;
};

TEST_F(LookPathTest, SearchesOnlyAbsoluteEntriesForRegularExecutables) {
  const std::string bin = (root_ / "bin").string();
  const std::string plain = (root_ / "plain").string();
  const std::string dirs = (root_ / "dirs").string();
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> found;  // nullopt: not found
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {":", std::nullopt},
      {"bin", std::nullopt},
      {"./bin:.:", std::nullopt},
      {plain + ":" + dirs, std::nullopt},
      {bin, bin + "/mlprobe"},
      {bin + "/", bin + "/mlprobe"},
      {".:" + plain + "::" + dirs + ":" + bin, bin + "/mlprobe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.value_or("(unset)"));
    ScopedEnv path("PATH", c.path);
    auto result = lookPath("mlprobe");
    if (c.found) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      EXPECT_EQ(*result, *c.found);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_TRUE(result.error().is(util::ErrorKind::kNotFound));
    }
  }
}

TEST_F(LookPathTest, NamesWithASeparatorAreNotSearched) {
  ScopedEnv path("PATH", (root_ / "bin").string());
  for (const char* name : {"./mlprobe", "bin/mlprobe", "/bin/sh", ""}) {
    SCOPED_TRACE(name);
    auto result = lookPath(name);
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().is(util::ErrorKind::kNotFound));
  }
}

TEST(System, ExecutablePathIsThisTestProgram) {
  auto path = executablePath();
  ASSERT_TRUE(path.has_value()) << path.error().text();
  EXPECT_TRUE(fs::path(*path).is_absolute());
  EXPECT_TRUE(fs::is_regular_file(*path));
  EXPECT_EQ(fs::path(*path).filename(), "system_test");
}

TEST(System, LocalAppDataDirPrecedence) {
  struct Case {
    std::optional<std::string> localAppData;
    std::optional<std::string> xdgDataHome;
    std::string want;
  };
  const Case cases[] = {
      {"/la", "/xdg", "/la"},
      {std::nullopt, "/xdg", "/xdg"},
      {"", "/xdg", "/xdg"},                                   // empty counts as unset
      {std::nullopt, "relative/xdg", "/home/u/.local/share"},  // a relative XDG_DATA_HOME is ignored
      {std::nullopt, "", "/home/u/.local/share"},
      {std::nullopt, std::nullopt, "/home/u/.local/share"},
  };
  ScopedEnv home("HOME", "/home/u");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.localAppData.value_or("(unset)") + " | " + c.xdgDataHome.value_or("(unset)"));
    ScopedEnv local("LOCALAPPDATA", c.localAppData);
    ScopedEnv xdg("XDG_DATA_HOME", c.xdgDataHome);
    auto dir = localAppDataDir();
    ASSERT_TRUE(dir.has_value()) << dir.error().text();
    EXPECT_EQ(*dir, c.want);
  }
}

TEST(System, HomeAndTempFollowTheEnvironment) {
  {
    ScopedEnv home("HOME", "/somewhere/home");
    EXPECT_EQ(homeDir().value_or(""), "/somewhere/home");
  }
  {
    // Without HOME the password database answers.
    ScopedEnv home("HOME", std::nullopt);
    auto dir = homeDir();
    ASSERT_TRUE(dir.has_value()) << dir.error().text();
    EXPECT_FALSE(dir->empty());
  }
  {
    ScopedEnv tmp("TMPDIR", "/var/tmp/x");
    EXPECT_EQ(tempDir(), "/var/tmp/x");
  }
  {
    ScopedEnv tmp("TMPDIR", std::nullopt);
    EXPECT_EQ(tempDir(), "/tmp");
  }
}

TEST(System, RandomBytesHaveTheSizeAskedAndDiffer) {
  auto a = randomBytes(32);
  auto b = randomBytes(32);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(randomBytes(0).value_or("x"), "");
  // More than one getrandom call returns in one go.
  auto large = randomBytes(1 << 20);
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(large->size(), 1u << 20);
  EXPECT_NE(large->substr(0, 32), std::string(32, '\0'));
}

TEST(System, EnvironmentValueTellsUnsetFromEmpty) {
  struct Case {
    std::optional<std::string> set;  // nullopt: unset
  };
  for (const Case& c : {Case{std::nullopt}, Case{""}, Case{"a value with = and spaces"}}) {
    SCOPED_TRACE(c.set.value_or("(unset)"));
    ScopedEnv env("MARROWLIGHT_TEST_VARIABLE", c.set);
    EXPECT_EQ(environmentValue("MARROWLIGHT_TEST_VARIABLE"), c.set);
  }
  // Names that can never be set.
  ScopedEnv env("MARROWLIGHT_TEST_VARIABLE", "x");
  for (std::string_view name : {std::string_view(""), std::string_view("MARROWLIGHT_TEST_VARIABLE=x"),
                                std::string_view("MARROWLIGHT_TEST_VARIABLE\0x", 27)}) {
    EXPECT_EQ(environmentValue(name), std::nullopt) << name;
  }
}

TEST(System, PlatformNameAndExecutableFileName) {
  EXPECT_EQ(executableFileName("ffmpeg"), "ffmpeg");
  EXPECT_EQ(platformName(), testing::machinePlatformName());
}

}  // namespace
}  // namespace marrowlight::platform
