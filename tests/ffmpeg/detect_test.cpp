/*
 * Calls detect with its three steps replaced by lambdas: the PATH lookup, the location of the
 * program's own executable, and the inspection of a candidate. The fake inspection logs each call
 * in a shared list, so the cases can check which candidates were tried as well as the result. That
 * list must be cleared between the cases that read it.
 */
#include "ffmpeg/detect.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/system.hpp"
#include "support/test_paths.hpp"
#include "util/json.hpp"

namespace marrowlight::ffmpeg {
namespace {

namespace fs = std::filesystem;

// The steps of detection replaced, to show the order and the fallbacks without running anything.
TEST(Detect, OrderAndFallbacks) {
  const std::string ffmpeg = platform::executableFileName("ffmpeg");  // "ffmpeg.exe" on Windows
  fs::path dir = fs::path(marrowlight::testing::scratchDir()) / "detect";
  fs::create_directories(dir / "with-file");
  // The candidate's name exists here too, but as a directory.
  fs::create_directories(dir / "with-dir" / ffmpeg);
  std::ofstream(dir / "with-file" / ffmpeg) << "x";

  std::vector<std::string> inspected;
  auto inspect = [&](bool pathWorks, bool bundledWorks) {
    // The two flags are copied because this lambda outlives the call that made it; the log is
    // shared by reference.
    return [&, pathWorks, bundledWorks](const std::string& path, const std::string& source) {
      inspected.push_back(source + ":" + fs::path(path).filename().string());
      bool ok = source == "environment" ? pathWorks : bundledWorks;
      return Info{ok, path, source, ok ? "ffmpeg version x" : ""};
    };
  };
  auto onPath = [](const std::string&) -> util::Result<std::string> { return "/usr/bin/ffmpeg"; };
  auto notOnPath = [](const std::string&) -> util::Result<std::string> { return util::fail("not found"); };
  // The executable itself is never created: only its directory matters, as the bundled candidate
  // is looked for beside it.
  auto exeIn = [&](const char* sub) {
    return [&, sub]() -> util::Result<std::string> { return (dir / sub / "marrowlight").string(); };
  };

  // Both candidates would work, so the single log entry shows that the first success ends the
  // search.
  Info a = detect(onPath, exeIn("with-file"), inspect(true, true));
  EXPECT_EQ(a.Source, "environment");
  EXPECT_EQ(inspected, (std::vector<std::string>{"environment:ffmpeg"}));

  inspected.clear();
  Info b = detect(onPath, exeIn("with-file"), inspect(false, true));
  EXPECT_EQ(b.Source, "bundled");
  EXPECT_EQ(b.Path, (dir / "with-file" / ffmpeg).string());
  EXPECT_EQ(inspected.size(), 2u);

  inspected.clear();
  // The inspection would accept anything, so only the check for a directory can make this
  // unavailable.
  Info c = detect(notOnPath, exeIn("with-dir"), inspect(true, true));
  EXPECT_FALSE(c.Available);
  EXPECT_TRUE(inspected.empty()) << "a directory named ffmpeg is not run";
  EXPECT_EQ(util::dumpJson(toJson(c)), R"({"available":false})");

  // A failed candidate's path and source are not reported.
  Info d = detect(onPath, exeIn("nowhere"), inspect(false, false));
  EXPECT_EQ(util::dumpJson(toJson(d)), R"({"available":false})");
}

}  // namespace
}  // namespace marrowlight::ffmpeg
