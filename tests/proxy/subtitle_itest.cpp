// The subtitle filter and encoder arguments as the real FFmpeg reads them, for a subtitle file whose path holds
// every character of the filter syntax.
#include "proxy/subtitle.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "platform/system.hpp"
#include "support/test_paths.hpp"

namespace marrowlight::proxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSrt =
    "1\n00:00:00,000 --> 00:00:05,000\nfirst line\n\n"
    "2\n00:01:35,000 --> 00:01:40,000\nlater line\n";

class SubtitleFFmpegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ffmpeg = platform::lookPath("ffmpeg");
    ASSERT_TRUE(ffmpeg.has_value()) << "ffmpeg is installed by scripts/install-deps";
    ffmpeg_ = *ffmpeg;

    // The session file lands in the temporary folder, so that folder gets the awkward name.
    dir_ = fs::path(testing::scratchDir()) / "it's, [a]: b;c";
    fs::create_directories(dir_);
    if (const char* old = std::getenv("TMPDIR")) oldTmp_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Runs FFmpeg on two seconds of generated picture and sound through `encodeArgs`, output discarded.
  platform::RunResult encode(const std::vector<std::string>& encodeArgs) {
    platform::RunOptions run;
    run.process.program = ffmpeg_;
    run.process.args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "color=c=black:s=320x240:d=2", "-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo",
                        "-t", "2"};
    run.process.args.insert(run.process.args.end(), encodeArgs.begin(), encodeArgs.end());
    for (const char* a : {"-frames:v", "10", "-f", "mpegts", "-y", "-"}) run.process.args.emplace_back(a);
    run.captureStdout = false;
    run.captureStderr = true;
    run.timeout = 60s;
    auto result = platform::run(run);
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return result ? *result : platform::RunResult{};
  }

  std::string ffmpeg_;
  fs::path dir_;
  std::optional<std::string> oldTmp_;
};

TEST_F(SubtitleFFmpegTest, FilterOpensAPathWithFilterSyntaxCharacters) {
  model::Media media;
  media.SubtitleMode = "original";
  media.SubtitleText = kSrt;
  auto path = writeSessionSubtitle("tok[1],x:y'z", media);
  ASSERT_TRUE(path.has_value()) << path.error().message();
  ASSERT_TRUE(fs::exists(*path));

  for (double offset : {0.0, 95.5}) {
    SCOPED_TRACE(offset);
    platform::RunResult result = encode(subtitleStreamEncodeArgs(*path, offset));
    EXPECT_TRUE(result.success()) << "exit " << result.status.code << ": " << result.err;
  }
}

TEST_F(SubtitleFFmpegTest, MissingFileMakesFFmpegFail) {
  // Shows that a successful run above really opened the file: the subtitles filter fails without it.
  const std::string missing = (dir_ / "gone, it's [x].srt").string();
  platform::RunResult result = encode(subtitleStreamEncodeArgs(missing, 0));
  EXPECT_FALSE(result.success());
}

}  // namespace
}  // namespace marrowlight::proxy
