/*
 * Runs Inspect, InspectRemembered and Detect against real child processes. Small shell scripts in
 * a scratch directory stand in for ffmpeg, and each one's exit status, output or run time sets up
 * the case. What a script did is read back from files it writes there, such as its pid or one line
 * per run. The last test needs a real ffmpeg on the PATH.
 */
#include "ffmpeg/detect.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/system.hpp"
#include "support/test_paths.hpp"

namespace marrowlight::ffmpeg {
namespace {

namespace fs = std::filesystem;

// Writing the same name again replaces the file at the same path, which is how a candidate is
// changed below.
std::string script(const std::string& name, const std::string& body) {
  fs::path dir = fs::path(marrowlight::testing::scratchDir()) / "inspect";
  fs::create_directories(dir);
  fs::path p = dir / name;
  // The temporary stream closes at the end of this statement; a file still open for writing could
  // not be executed.
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), 0755);
  return p.string();
}

TEST(Inspect, CandidatesOfEveryShape) {
  // The exit status decides availability, not the output: "silent" works with an empty version,
  // "fails" prints one and is still unavailable. The version is the first line of stdout, trimmed,
  // so "  v1  " gives "v1".
  struct Case {
    const char* name;
    const char* body;
    bool available;
    const char* version;
  } cases[] = {
      {"crlf", "printf 'ffmpeg version 6.0\\r\\nbuilt with gcc\\r\\n'", true, "ffmpeg version 6.0"},
      {"silent", "exit 0", true, ""},
      {"noeol", "printf '  v1  '", true, "v1"},
      {"fails", "echo 'ffmpeg version 6'; exit 1", false, ""},
      {"stderr-only", "echo oops >&2", true, ""},
  };
  for (const auto& c : cases) {
    Info info = Inspect(script(c.name, c.body), "environment");
    EXPECT_EQ(info.Available, c.available) << c.name;
    EXPECT_EQ(info.Version, c.version) << c.name;
    EXPECT_EQ(info.Source, "environment");
    EXPECT_TRUE(fs::path(info.Path).is_absolute());
  }
  Info missing = Inspect("/nonexistent/ffmpeg", "bundled");
  EXPECT_FALSE(missing.Available);
  EXPECT_EQ(missing.Path, "/nonexistent/ffmpeg");
}

TEST(Inspect, AHangingCandidateIsKilledAtTheDeadline) {
  fs::path marker = fs::path(marrowlight::testing::scratchDir()) / "hang.pid";
  auto start = std::chrono::steady_clock::now();
  // exec keeps the shell's pid, so the recorded pid is that of the sleep itself.
  Info info = Inspect(script("hang", "echo $$ > " + marker.string() + "; exec sleep 30"), "bundled");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(info.Available);
  // Well under the 30 seconds of the sleep, so waiting for it to end would fail here.
  EXPECT_LT(took, std::chrono::seconds(10));
  std::ifstream in(marker);
  long pid = 0;
  in >> pid;
  // Must hold before the kill below, since pid 0 would address the test's own process group.
  ASSERT_GT(pid, 0);
  // Signal 0 only asks whether the process exists. An unreaped child still counts, so it must be
  // waited for as well as killed.
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "the child was left behind";
}

// A candidate that worked is run once while it stays the same file; a changed file, or one that failed, is
// run again.
TEST(Inspect, AWorkingCandidateIsRememberedUntilItChanges) {
  fs::path runs = fs::path(marrowlight::testing::scratchDir()) / "remembered.runs";
  // The scripts append, so lines from an earlier run would be counted too.
  fs::remove(runs);
  auto count = [&runs] {
    std::ifstream in(runs);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  };
  const std::string path = script("remembered", "echo run >> " + runs.string() + "; echo 'ffmpeg version 1'");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(InspectRemembered(path, "environment").Version, "ffmpeg version 1");
  EXPECT_EQ(count(), 1);
  // The source comes from the call, not from the remembered result.
  EXPECT_EQ(InspectRemembered(path, "bundled").Source, "bundled");
  EXPECT_EQ(count(), 1);

  // The longer version text changes the file's size as well as its content.
  script("remembered", "echo run >> " + runs.string() + "; echo 'ffmpeg version 2 (updated)'");
  EXPECT_EQ(InspectRemembered(path, "environment").Version, "ffmpeg version 2 (updated)");
  EXPECT_EQ(count(), 2);

  script("remembered", "echo run >> " + runs.string() + "; exit 1");
  EXPECT_FALSE(InspectRemembered(path, "environment").Available);
  EXPECT_FALSE(InspectRemembered(path, "environment").Available);
  EXPECT_EQ(count(), 4) << "a failing candidate is tried every time";
}

TEST(Detect, FindsTheRealFFmpegOnThePath) {
  Info info = Detect();
  ASSERT_TRUE(info.Available) << "ffmpeg is installed by scripts/install-deps";
  EXPECT_EQ(info.Source, "environment");
  EXPECT_TRUE(info.Version.starts_with("ffmpeg version")) << info.Version;
}

}  // namespace
}  // namespace marrowlight::ffmpeg
