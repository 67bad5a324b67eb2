// Recordings with real media and the real FFmpeg: a WebM made by FFmpeg sent in chunks comes out byte for
// byte, with subtitles as a playable MP4; a burn-in that fails and a download folder that fills up end the
// recording "failed" with nothing left behind.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "download/manager.hpp"
#include "support/download_fixture.hpp"
#include "support/ffmpeg_run.hpp"
#include "support/test_paths.hpp"

namespace marrowlight::download {
namespace {

namespace fs = std::filesystem;
using testing::readBinary;

// The duration matches the 3 seconds that recordedWebM produces. It only serves as a hint for the
// expected size, which the real size replaces when the recording is finished.
model::Media capture(const std::string& title) {
  model::Media m;
  m.Kind = "capture";
  m.CaptureTarget = "video";
  m.Title = title;
  m.Duration = 3;
  return m;
}

// The single cue ends at 2.5 s, inside the 3 s of media. Mode and text are set together because a
// mode without text is refused at the start.
model::Media subtitled(const std::string& title) {
  model::Media m = capture(title);
  m.SubtitleMode = "original";
  m.SubtitleText = "1\n00:00:00,000 --> 00:00:02,500\nHello, recording\n";
  return m;
}

// A 3-second VP8 and Opus WebM, as a browser records one; made once.
const std::string& recordedWebM() {
  // The static is filled on the first call, so a test that skips before calling this never runs
  // FFmpeg. The returned reference stays valid for the rest of the run.
  static const std::string bytes = [] {
    const fs::path file = fs::path(testing::scratchDir()) / "recording-source.webm";
    // Neither generated input has an end of its own; "-t 3" on the output is what stops the
    // encoding.
    testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                        "sine=frequency=440", "-c:v", "libvpx", "-b:v", "1M", "-c:a", "libopus", "-t", "3",
                        file.string()});
    return readBinary(file);
  }();
  return bytes;
}

// Subfolders are listed by name too, so a leftover subtitle folder shows up as well as a leftover
// file. The folder must exist, or the iterator throws.
std::set<std::string> filesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// Sends `bytes` in chunks of `chunk` bytes; false (with the test failed) when one is refused.
bool sendInChunks(Manager& manager, const std::string& id, std::string_view bytes, std::size_t chunk) {
  // substr shortens the last piece to what is left, so the length need not be a multiple of the
  // chunk size. With empty input nothing is sent and the result is true.
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    auto sent = manager.AppendCapture(id, bytes.substr(at, chunk));
    // The error is read only when the check fails, because gtest evaluates the streamed message
    // only then.
    EXPECT_TRUE(sent) << sent.error().text();
    if (!sent) return false;
  }
  return true;
}

TEST(RecordingReal, ChunksComeOutByteForByte) {
  if (!testing::ffmpegPath()) GTEST_SKIP() << "ffmpeg is not on the search path";
  const std::string& webm = recordedWebM();
  // An odd size keeps the chunk borders away from the usual power-of-two buffer borders, so bytes
  // lost or doubled at a border would show in the comparison.
  constexpr std::size_t kChunk = 30'001;
  // More than 60,002 bytes means at least three chunks, so there is one that is neither first nor
  // last.
  ASSERT_GT(webm.size(), 2 * kChunk) << "several chunks";
  testing::DownloadFixture f("recording-webm");
  auto task = f.manager->StartCapture(capture("Screen"));
  ASSERT_TRUE(task) << task.error().text();
  ASSERT_TRUE(sendInChunks(*f.manager, task->ID, webm, kChunk));
  auto done = f.manager->FinishCapture(task->ID);
  ASSERT_TRUE(done) << done.error().text();
  const std::string output = (fs::path(f.manager->root()) / "Screen.webm").string();
  EXPECT_EQ(done->FilePath, output);
  EXPECT_EQ(done->DownloadedBytes, static_cast<std::int64_t>(webm.size()));
  // Comparing inside EXPECT_TRUE keeps the binary content of both strings out of the failure
  // message, where EXPECT_EQ would print it.
  EXPECT_TRUE(readBinary(output) == webm) << "the file is the chunks joined";
  EXPECT_EQ(testing::probeStreams(output), "video\naudio\n");
  EXPECT_EQ(filesIn(f.manager->root()), (std::set<std::string>{"Screen.webm"}));
}

TEST(RecordingReal, SubtitlesGiveAPlayableMP4) {
  if (!testing::ffmpegPath()) GTEST_SKIP() << "ffmpeg is not on the search path";
  const std::string& webm = recordedWebM();
  testing::DownloadFixture f("recording-subtitles");
  auto task = f.manager->StartCapture(subtitled("Lecture"));
  ASSERT_TRUE(task) << task.error().text();
  ASSERT_TRUE(sendInChunks(*f.manager, task->ID, webm, 1 << 20));
  // The burn-in is done within this call: the task it returns is already "completed" and names the
  // finished MP4.
  auto done = f.manager->FinishCapture(task->ID);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->Status, "completed");
  const std::string output = (fs::path(f.manager->root()) / "Lecture.mp4").string();
  EXPECT_EQ(done->FilePath, output);
  // After a burn-in the total is the size of the MP4, not the number of WebM bytes received.
  EXPECT_EQ(done->TotalBytes, static_cast<std::int64_t>(fs::file_size(output)));
  EXPECT_EQ(testing::probeStreams(output), "video\naudio\n");
  EXPECT_NEAR(testing::probeDuration(output), 3, 0.5);
  // Probing reads little more than the stream descriptions; decoding the whole file also finds
  // damaged frames.
  EXPECT_EQ(testing::decodeErrors(output), "");
  EXPECT_EQ(filesIn(f.manager->root()), (std::set<std::string>{"Lecture.mp4"}))
      << "no subtitle folder, no .part";
}

TEST(RecordingReal, AFailedBurnInFailsTheRecording) {
  if (!testing::ffmpegPath()) GTEST_SKIP() << "ffmpeg is not on the search path";
  testing::DownloadFixture f("recording-burn-in-fails");
  auto task = f.manager->StartCapture(subtitled("Broken"));
  ASSERT_TRUE(task) << task.error().text();
  // Chunks are not checked for being WebM, so these bytes are accepted and the failure comes only
  // when FFmpeg reads them at the finish.
  ASSERT_TRUE(f.manager->AppendCapture(task->ID, std::string(100'000, 'x')));
  auto done = f.manager->FinishCapture(task->ID);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().text().starts_with("FFmpeg: ")) << done.error().text();
  const Task failed = f.manager->Get(task->ID).value();
  EXPECT_EQ(failed.Status, "failed");
  // The caller and the stored task must give the same reason, since a client may see only one of
  // them.
  EXPECT_EQ(failed.Error, done.error().text());
  EXPECT_TRUE(filesIn(f.manager->root()).empty());
  EXPECT_EQ(f.manager->AppendCapture(task->ID, "x").error().text(), "capture download is not active");
}

// Runs as root only, in a mount namespace of its own with a 2 MiB tmpfs as the download folder.
TEST(RecordingFullDisk, TheRecordingFailsAndLeavesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a tmpfs of its own";
  // From here on this process has its own mount table, so the mounts below do not show in the rest
  // of the system.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  // A new namespace can still share mount events with the one it was copied from. Making the whole
  // tree private stops that, and it must come before the tmpfs is mounted.
  ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  const fs::path base = fs::path(testing::scratchDir()) / "recording-full-disk";
  fs::remove_all(base);
  fs::create_directories(base / "small");
  ASSERT_EQ(::mount("tmpfs", (base / "small").c_str(), "tmpfs", 0, "size=2m"), 0);
  {
    // The manager lives in a block of its own so that it is destroyed before the unmount, which
    // fails while a file on the tmpfs is open.
    Manager::Options o;
    o.root = (base / "small" / "Downloads").string();
    // The state file lies outside the tmpfs, so the failure can still be saved when the download
    // folder is full.
    o.statePath = (base / "state.json").string();
    Manager manager(o);
    auto task = manager.StartCapture(capture("Long"));
    ASSERT_TRUE(task) << task.error().text();
    const std::string chunk(1 << 20, 'r');
    // Starting from the successful start result lets the loop condition hold on the first pass;
    // afterwards it keeps the last answer, which is the refusal to examine.
    util::Result<Task> sent = task;
    // The third chunk at the latest must fail, since 3 MiB do not fit in 2 MiB. The loop stops at
    // the first refusal so that its error is kept.
    for (int i = 0; i < 4 && sent; ++i) sent = manager.AppendCapture(task->ID, chunk);
    ASSERT_FALSE(sent) << "2 MiB cannot take 4 MiB";
    EXPECT_NE(sent.error().text().find("No space left on device"), std::string::npos) << sent.error().text();
    const Task failed = manager.Get(task->ID).value();
    EXPECT_EQ(failed.Status, "failed");
    EXPECT_EQ(failed.Error, sent.error().text());
    EXPECT_TRUE(filesIn(o.root).empty());
    EXPECT_EQ(manager.AppendCapture(task->ID, chunk).error().text(), "capture download is not active");
    // The failed write must have reached the state file by now, while the manager is still
    // running, and not just when it shuts down.
    auto state = decodeTaskList(readBinary(o.statePath));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->at(0).Status, "failed");
  }
  ::umount((base / "small").c_str());
}

}  // namespace
}  // namespace marrowlight::download
