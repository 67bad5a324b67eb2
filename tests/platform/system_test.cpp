/*
 * Checks program lookup, well-known folders, random bytes and environment access against an
 * environment that each test sets for itself. The lookup tests share a fixture that builds a
 * folder tree, makes it the current folder and derives its table of PATH values from it. ScopedEnv
 * objects hold each setting for one block or loop round, so the function under test has to be
 * called while they live. Paths and expected values differ between Windows and other systems, and
 * some tests are built for only one of them.
 */
#include "platform/system.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace marrowlight::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// A folder tree where the program "mlprobe" is found in the current directory, in a relative folder, as a
// folder, and as a real program in bin/; here also as a file that may not be run, on Windows in a folder
// whose name holds the PATH separator. On Windows PATH entries are separated by ';' and may be quoted, and a
// program is any regular file of its name ("mlprobe.exe"). The current folder and relative entries never
// count.
class LookPathTest : public ::testing::Test {
 protected:
  // An unset PATH (nullopt) and an empty one are separate cases, and neither finds anything.
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> found;  // nullopt: not found
  };

  void SetUp() override {
    root_ = fs::path(testing::scratchDir()) / "lookpath";
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "plain");
    fs::create_directories(root_ / "dirs" / kName);
#ifdef _WIN32
    fs::create_directories(root_ / "semi;colon");
    // No file is put into "plain" here, so on Windows that entry is just a folder without the
    // program.
    for (const char* dir : {".", "bin", "semi;colon"}) std::ofstream(root_ / dir / kName) << "MZ";
#else
    const auto executable = fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec;
    for (const char* dir : {".", "bin", "plain"}) {
      std::ofstream(root_ / dir / kName) << "#!/bin/sh\nexit 0\n";
      // The folder name is compared as a std::string, since == on two char pointers would compare
      // addresses. The call replaces the whole mode, which leaves "plain" with read and write for
      // the owner only.
      fs::permissions(root_ / dir / kName, dir == std::string("plain")
                                               ? fs::perms::owner_read | fs::perms::owner_write
                                               : executable);
    }
#endif
    oldCwd_ = fs::current_path();
    // With root_ as the current folder, "." and "bin" do lead to a runnable program. Those entries
    // therefore fail because they are relative, not because nothing is there.
    fs::current_path(root_);
  }
  void TearDown() override {
    fs::current_path(oldCwd_);
  }

  std::vector<Case> cases() const {
    const std::string bin = (root_ / "bin").string();
    const std::string plain = (root_ / "plain").string();
    const std::string dirs = (root_ / "dirs").string();
#ifdef _WIN32
    const std::string sep = ";", slash = "\\";
#else
    const std::string sep = ":", slash = "/";
#endif
    // Holds exactly one separator, also for the entry that already ends in one, so the lookup must
    // not double it.
    const std::string found = bin + slash + kName;
    // The separator alone stands for two empty entries, which must not be taken as the current
    // folder. The last row has ".", plain, an empty entry and dirs in front of bin, so the search
    // has to pass over all four and go on.
    std::vector<Case> out = {{std::nullopt, std::nullopt},
                             {"", std::nullopt},
                             {".", std::nullopt},
                             {sep, std::nullopt},
                             {"bin", std::nullopt},
                             {"." + slash + "bin" + sep + "." + sep, std::nullopt},
                             {plain + sep + dirs, std::nullopt},
                             {bin, found},
                             {bin + slash, found},
                             {"." + sep + plain + sep + sep + dirs + sep + bin, found}};
#ifdef _WIN32
    // A quoted entry, for a folder with ';' in its name.
    const std::string semi = (root_ / "semi;colon").string();
    // bin follows as a decoy: splitting at the ';' inside the quotes would miss this folder and
    // return the program from bin.
    out.push_back({plain + ";\"" + semi + "\";" + bin, semi + "\\" + kName});
#endif
    return out;
  }

#ifdef _WIN32
  static constexpr const char* kName = "mlprobe.exe";
#else
  static constexpr const char* kName = "mlprobe";
#endif
  fs::path root_;
  fs::path oldCwd_;
};

TEST_F(LookPathTest, SearchesOnlyAbsoluteEntriesForPrograms) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.path.value_or("(unset)"));
    ScopedEnv path("PATH", c.path);
    auto result = lookPath(kName);
    if (c.found) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      EXPECT_EQ(*result, *c.found);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      // A search without a match has its own error kind, which the test below relies on to tell it
      // from a name that is refused.
      EXPECT_TRUE(result.error().is(util::ErrorKind::kNotFound));
    }
  }
}

TEST_F(LookPathTest, NamesWithASeparatorAreNotSearched) {
  // This folder does hold the program, so the failures below come from the form of the name.
  ScopedEnv path("PATH", (root_ / "bin").string());
#ifdef _WIN32
  const char* names[] = {".\\mlprobe.exe", "bin/mlprobe.exe", "C:mlprobe.exe", ""};
#else
  // "/bin/sh" is absolute and normally exists, and is refused all the same: a name with a
  // separator is not looked up at all.
  const char* names[] = {"./mlprobe", "bin/mlprobe", "/bin/sh", ""};
#endif
  for (const char* name : names) {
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
  // The expected name goes through executableFileName(), which adds ".exe" on Windows, so one
  // check serves both systems.
  EXPECT_EQ(fs::path(*path).filename(), executableFileName("system_test"));
}

#ifndef _WIN32

TEST(System, LocalAppDataDirPrecedence) {
  struct Case {
    std::optional<std::string> localAppData;
    std::optional<std::string> xdgDataHome;
    std::string want;
  };
  // LOCALAPPDATA goes before XDG_DATA_HOME, and .local/share under HOME comes last. A value counts
  // only if it is absolute, so "./la" with "relative/xdg" falls through both to
  // /home/u/.local/share.
  const Case cases[] = {
      {"/la", "/xdg", "/la"},
      {std::nullopt, "/xdg", "/xdg"},
      {"", "/xdg", "/xdg"},                                    // empty counts as unset
      {std::nullopt, "relative/xdg", "/home/u/.local/share"},  // a relative XDG_DATA_HOME is ignored
      {"relative/la", "/xdg", "/xdg"},                         // so is a relative LOCALAPPDATA
      {"la", std::nullopt, "/home/u/.local/share"},
      {"./la", "relative/xdg", "/home/u/.local/share"},
      {std::nullopt, "", "/home/u/.local/share"},
      {std::nullopt, std::nullopt, "/home/u/.local/share"},
  };
  ScopedEnv home("HOME", "/home/u");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.localAppData.value_or("(unset)") + " | " + c.xdgDataHome.value_or("(unset)"));
    // Both variables are set or removed in each round, so values from the environment the tests
    // were started in cannot decide the outcome.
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
    // The answer depends on the account running the tests, so only its presence can be checked.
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

#else
TEST(System, FoldersFollowTheEnvironment) {
  {
    ScopedEnv local("LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local");
    EXPECT_EQ(localAppDataDir().value_or(""), "C:\\Users\\u\\AppData\\Local");
  }
  // Unset, empty, or relative to the current folder or drive, which counts as unset.
  for (const std::optional<std::string>& unset :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("AppData\\Local"), std::optional<std::string>("C:AppData"),
        std::optional<std::string>("\\Users\\u\\AppData\\Local")}) {
    ScopedEnv local("LOCALAPPDATA", unset);
    auto dir = localAppDataDir();
    ASSERT_FALSE(dir.has_value());
    // The text is compared in full, so a change to the message has to be made here too.
    EXPECT_EQ(dir.error().text(), "find application data folder: LOCALAPPDATA is not set");
  }
  {
    ScopedEnv profile("USERPROFILE", "C:\\Users\\u");
    EXPECT_EQ(homeDir().value_or(""), "C:\\Users\\u");
  }
  {
    ScopedEnv profile("USERPROFILE", std::nullopt), drive("HOMEDRIVE", "D:"), path("HOMEPATH", "\\Home\\u");
    EXPECT_EQ(homeDir().value_or(""), "D:\\Home\\u");
  }
  // The system's temporary folder follows TMP, without the separator at its end.
  const fs::path tmp = fs::path(testing::scratchDir()) / "tmp";
  fs::create_directories(tmp);
  ScopedEnv tmpVariable("TMP", tmp.string() + "\\");
  EXPECT_EQ(tempDir(), tmp.string());
}
#endif

TEST(System, RandomBytesHaveTheSizeAskedAndDiffer) {
  auto a = randomBytes(32);
  auto b = randomBytes(32);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->size(), 32u);
  // Two equal results of 32 random bytes have a chance of 1 in 2^256, so equality means that the
  // bytes are not random.
  EXPECT_NE(*a, *b);
  // Asking for nothing succeeds with an empty string; the "x" stands in for an error, so the two
  // cannot be mixed up.
  EXPECT_EQ(randomBytes(0).value_or("x"), "");
  // More than one getrandom call returns in one go.
  auto large = randomBytes(1 << 20);
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(large->size(), 1u << 20);
  // A buffer that was sized but not filled from its start would begin with these zeros.
  EXPECT_NE(large->substr(0, 32), std::string(32, '\0'));
}

TEST(System, EnvironmentValueTellsUnsetFromEmpty) {
  struct Case {
    std::optional<std::string> set;  // nullopt: unset
  };
  for (const Case& c : {Case{std::nullopt}, Case{""}, Case{"a value with = and spaces"}}) {
    SCOPED_TRACE(c.set.value_or("(unset)"));
    ScopedEnv env("MARROWLIGHT_TEST_VARIABLE", c.set);
    // Compares optionals, so an unset variable must give nullopt and an empty one must give "".
    EXPECT_EQ(environmentValue("MARROWLIGHT_TEST_VARIABLE"), c.set);
  }
  // Names that can never be set.
  ScopedEnv env("MARROWLIGHT_TEST_VARIABLE", "x");
  // The real variable is set, so a lookup that stops at the '=' or the NUL would wrongly find it.
  // The third name needs its length spelled out, 25 letters and underscores plus the NUL and the
  // x, because a view made from the literal alone would end at the NUL.
  for (std::string_view name : {std::string_view(""), std::string_view("MARROWLIGHT_TEST_VARIABLE=x"),
                                std::string_view("MARROWLIGHT_TEST_VARIABLE\0x", 27)}) {
    EXPECT_EQ(environmentValue(name), std::nullopt) << name;
  }
}

TEST(System, PlatformNameAndExecutableFileName) {
#ifdef _WIN32
  EXPECT_EQ(executableFileName("ffmpeg"), "ffmpeg.exe");
#else
  EXPECT_EQ(executableFileName("ffmpeg"), "ffmpeg");
#endif
  EXPECT_EQ(platformName(), testing::machinePlatformName());
}

}  // namespace
}  // namespace marrowlight::platform
