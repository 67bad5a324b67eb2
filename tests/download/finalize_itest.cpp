// The last step of a download: a plain move, or FFmpeg burning subtitles in; and how FFmpeg failures and
// cancellations are told apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "download/finalize.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "proxy/subtitle.hpp"
#include "support/ffmpeg_run.hpp"
#include "support/test_paths.hpp"

namespace marrowlight::download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One SRT cue of two seconds, as long as the clip that BurnsSubtitlesIn makes.
constexpr const char* kSubtitles = "1\n00:00:00,000 --> 00:00:02,000\nhello\n";

// Deletes what an earlier run left, so the checks for missing files and empty folders see this run
// only. Each test needs its own name, or it would wipe another's files.
fs::path freshDir(const std::string& name) {
  fs::path dir = fs::path(testing::scratchDir()) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Builds the callbacks finalizeDownloadedFile needs. A counter passed as "merging" must outlive
// the returned steps, which keep the pointer; without one the calls go uncounted. Calling this
// twice for one folder is fine, as an existing work folder is accepted.
FinalizeSteps stepsFor(const fs::path& dir, int* merging = nullptr) {
  FinalizeSteps steps;
  fs::create_directories(dir / ".marrowlight-task1");
  steps.workFolder = (dir / ".marrowlight-task1").string();
  steps.ffmpeg = [] { return testing::ffmpegPath().value_or(""); };
  steps.merging = [merging] {
    if (merging) ++*merging;
  };
  // Always the same answer, so "out (2).mp4" in a result proves that this callback was asked. The
  // folder is captured by copy because the steps outlive this call.
  steps.nextFreePath = [dir] { return util::Result<std::string>((dir / "out (2).mp4").string()); };
  return steps;
}

TEST(SubtitleMedia, Validation) {
  struct Case {
    std::string mode, text;
    const char* error;  // nullptr: accepted
  };
  // The mode is trimmed but is case-sensitive, and text made only of white space counts as empty.
  // The last two rows mark the limit: exactly kMaxSubtitleBytes passes, one more fails. That row
  // is all spaces yet reports the size, so the size is checked before emptiness.
  const Case cases[] = {
      {"", "", nullptr},
      {"  bilingual ", kSubtitles, nullptr},
      {"original", kSubtitles, nullptr},
      {"Original", kSubtitles, "subtitle mode is invalid"},
      {"", kSubtitles, "subtitle mode is invalid"},
      {"original", "   \n", "subtitle embedding was requested but subtitle data is empty"},
      {"original", std::string(proxy::kMaxSubtitleBytes, 'a'), nullptr},
      {"original", std::string(proxy::kMaxSubtitleBytes + 1, ' '), "subtitle data is too large"},
  };
  for (const Case& c : cases) {
    model::Media m;
    m.SubtitleMode = c.mode;
    m.SubtitleText = c.text;
    auto s = validateSubtitleMedia(m);
    if (c.error == nullptr) {
      EXPECT_TRUE(s) << c.mode << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s) << c.mode;
      EXPECT_EQ(s.error().text(), c.error);
    }
  }
}

TEST(SubtitleMedia, FilterPathIsEscaped) {
  auto args = subtitleEncodeArgs("/home/u/Down[1],it's/captions.srt");
  // Has to stop the test on a mismatch, since fixed positions are read next.
  ASSERT_EQ(args.size(), 14u);
  // The escaping the live streams use (a quote leaves the quoted text and comes back, see proxy/subtitle).
  EXPECT_TRUE(args[1].starts_with("subtitles='/home/u/Down\\[1\\]\\,it'")) << args[1];
  EXPECT_EQ(args[5], "medium");
}

// Without subtitles the file is moved; a file that appeared at the chosen path meanwhile is never replaced.
TEST(Finalize, MovesWithoutReplacing) {
  fs::path dir = freshDir("finalize-move");
  std::ofstream(dir / "in.part") << "new";
  std::ofstream(dir / "out.mp4") << "someone else's";
  FinalizeSteps steps = stepsFor(dir);
  // An empty path shows that the move gets by without FFmpeg.
  steps.ffmpeg = [] { return std::string(); };  // not needed for a move
  auto placed = finalizeDownloadedFile(util::Context::background(), steps, (dir / "in.part").string(),
                                       (dir / "out.mp4").string(), model::Media{});
  ASSERT_TRUE(placed) << placed.error().text();
  // out.mp4 was already taken, so the file lands at the path from nextFreePath, and the result
  // names that path and not the one asked for.
  EXPECT_EQ(*placed, (dir / "out (2).mp4").string());
  EXPECT_FALSE(fs::exists(dir / "in.part"));
  std::ifstream kept(dir / "out.mp4");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "someone else's");
}

TEST(Finalize, BurnsSubtitlesIn) {
  fs::path dir = freshDir("finalize-burn");
  const std::string input = (dir / "in.mp4").string();
  // The clip needs sound as well as a picture, to show that burning subtitles into the video keeps
  // the audio stream.
  testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-f", "lavfi", "-i",
                      "sine=duration=2", "-c:v", "libx264", "-c:a", "aac", "-shortest", input});
  model::Media m;
  m.SubtitleMode = "original";
  m.SubtitleText = kSubtitles;
  int merging = 0;
  auto placed = finalizeDownloadedFile(util::Context::background(), stepsFor(dir, &merging), input,
                                       (dir / "out.mp4").string(), m);
  ASSERT_TRUE(placed) << placed.error().text();
  EXPECT_EQ(*placed, (dir / "out.mp4").string());
  EXPECT_EQ(merging, 1);
  EXPECT_EQ(testing::probeStreams((dir / "out.mp4").string()), "video\naudio\n");
  // FFmpeg wrote in the work folder only; its files there are gone.
  EXPECT_TRUE(fs::is_empty(dir / ".marrowlight-task1"));
  EXPECT_TRUE(fs::exists(input)) << "the input is the caller's to delete";

  // Audio only: FFmpeg's own message, and nothing left behind.
  const std::string audio = (dir / "audio.m4a").string();
  // With no video stream there is nothing to draw subtitles on, so FFmpeg itself fails. The error
  // must carry its message and must not pass for a cancellation.
  testing::runFFmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", audio});
  auto failed = finalizeDownloadedFile(util::Context::background(), stepsFor(dir), audio,
                                       (dir / "audio-out.mp4").string(), m);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("FFmpeg: ")) << failed.error().text();
  EXPECT_FALSE(failed.error().is(util::ErrorKind::kCanceled));
  EXPECT_FALSE(fs::exists(dir / "audio-out.mp4"));
  EXPECT_TRUE(fs::is_empty(dir / ".marrowlight-task1"));
}

// A cancel while FFmpeg runs ends with the cancellation, not as an FFmpeg failure ("signal: killed").
TEST(Finalize, CancelDuringFFmpegIsACancellation) {
  fs::path dir = freshDir("finalize-cancel");
  const std::string input = (dir / "long.mp4").string();
  // Forty seconds of video, so that the encode is still running when the cancel arrives after half
  // a second. A clip too short would finish first and the test would fail.
  testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=40", "-c:v", "libx264",
                      "-preset", "ultrafast", input});
  model::Media m;
  m.SubtitleMode = "original";
  m.SubtitleText = kSubtitles;
  util::Context ctx = util::Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(500ms);
    ctx.cancel();
  });
  auto placed = finalizeDownloadedFile(ctx, stepsFor(dir), input, (dir / "out.mp4").string(), m);
  // Must come before the assertions: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(placed);
  EXPECT_TRUE(placed.error().is(util::ErrorKind::kCanceled)) << placed.error().text();
  EXPECT_FALSE(fs::exists(dir / "out.mp4"));
  EXPECT_TRUE(fs::is_empty(dir / ".marrowlight-task1"));
}

}  // namespace
}  // namespace marrowlight::download
