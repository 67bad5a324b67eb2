// Whole downloads through the start operation: a direct file (ranged), split tracks joined by the real
// FFmpeg, a segment list, and the ways a download ends other than completed. The origin is real HTTP on
// 127.0.0.1; the download folder and state file are scratch files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "download/manager.hpp"
#include "download/procedures.hpp"
#include "download/start.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "support/download_fixture.hpp"
#include "support/ffmpeg_run.hpp"
#include "support/test_origin.hpp"
#include "support/test_paths.hpp"

namespace marrowlight::download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Route;
using testing::TestOrigin;

using Fixture = testing::DownloadFixture;
using testing::readBinary;

// Fields not set here keep their defaults, so such a task is told apart by its URL, its title and
// the thread count given to Start.
model::Media progressive(const std::string& url, const std::string& title) {
  model::Media m;
  m.Kind = "progressive";
  m.URL = url;
  m.Title = title;
  return m;
}

// Start returns while the transfer is still to come, so the first checks read the task it returned
// and the later ones read the ended task from waitEnded. The second start needs the first file
// still in place to show how names are chosen.
TEST(Downloads, DirectFileInRanges) {
  Fixture f("dl-direct");
  const std::uint64_t size = 5'000'000;
  f.origin.route("/v/clip.mp4", Route{.generatedSize = size, .ranges = true});
  auto task = f.downloads->Start(progressive(f.origin.url("/v/clip.mp4"), "  My Clip  "), 4);
  ASSERT_TRUE(task) << task.error().text();
  EXPECT_EQ(task->Status, "queued");
  EXPECT_EQ(task->Threads, 4);
  Task done = f.waitEnded(task->ID);
  ASSERT_EQ(done.Status, "completed") << done.Error;
  // The spaces around the title are gone, and the URL's extension is added: "  My Clip  " with
  // /v/clip.mp4 gives "My Clip.mp4".
  EXPECT_EQ(done.FileName, "My Clip.mp4");
  EXPECT_EQ(done.Progress, 100);
  EXPECT_EQ(done.DownloadedBytes, static_cast<std::int64_t>(size));
  // The hash covers the content as well as the length: ranges joined in the wrong order would
  // still add up to 5,000,000 bytes.
  EXPECT_EQ(testing::sha256Hex(readBinary(done.FilePath)), testing::generatedSha256(size));
  // The count is exact, so one repeated range fails the test. It must be read before the second
  // start below, which requests the same path again.
  EXPECT_EQ(f.origin.requestsFor("/v/clip.mp4").size(), 2u + 4u)
      << "the reachability check, a probe, four ranges";
  EXPECT_TRUE(f.leftovers().empty());

  // The same title again, while the first file exists: the next free name.
  auto again = f.downloads->Start(progressive(f.origin.url("/v/clip.mp4"), "My Clip"), 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(f.waitEnded(again->ID).FileName, "My Clip (2).mp4");
}

// Three endings share one manager: a body cut short, a cancelled transfer and a refused start. The
// list size checked at the end counts the tasks of the first two.
TEST(Downloads, FailuresLeaveNothingBehind) {
  Fixture f("dl-fail");
  f.origin.route("/cut.mp4", Route{.generatedSize = 3'000'000, .truncateAfter = 1'000'000});
  // At 1,000,000 bytes a second this body takes about 50 s, so the transfer cannot complete before
  // the cancel below.
  f.origin.route("/slow.mp4", Route{.generatedSize = 50'000'000, .rateLimit = 1'000'000});
  auto cut = f.downloads->Start(progressive(f.origin.url("/cut.mp4"), "cut"), 1);
  ASSERT_TRUE(cut);
  Task ended = f.waitEnded(cut->ID);
  EXPECT_EQ(ended.Status, "failed");
  EXPECT_FALSE(fs::exists(ended.FilePath)) << "a short file is never a completed download";

  auto slow = f.downloads->Start(progressive(f.origin.url("/slow.mp4"), "slow"), 1);
  ASSERT_TRUE(slow);
  // Gives the worker time to get into the transfer, so that the cancel meets a running download
  // and not just a queued one.
  std::this_thread::sleep_for(300ms);
  auto canceling = f.manager->Cancel(slow->ID);
  ASSERT_TRUE(canceling);
  // Cancelling a download only asks for the stop: the answer says "canceling", and "canceled" has
  // to be waited for.
  EXPECT_EQ(canceling->Status, "canceling");
  EXPECT_EQ(f.waitEnded(slow->ID).Status, "canceled");

  // Unreachable sources are refused before a task exists.
  auto missing = f.downloads->Start(progressive(f.origin.url("/none.mp4"), "none"), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "DOWNLOAD_SOURCE_UNREACHABLE");
  // The next line dereferences the pointer, so a null one has to end the test here.
  ASSERT_NE(missing.error().details(), nullptr);
  EXPECT_EQ(missing.error().details()->get<std::string>(), "media server returned HTTP 404");
  // The two are "cut" and "slow"; ended tasks stay in the list, and the refused start added none.
  EXPECT_EQ(f.manager->List().size(), 2u);
  EXPECT_TRUE(f.leftovers().empty());
}

// One source has only video and the other only audio, so finding both streams in the output proves
// that both tracks were fetched and joined.
TEST(Downloads, SplitTracksAreJoined) {
  Fixture f("dl-split");
  const fs::path media = f.root / "media";
  fs::create_directories(media);
  testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=3", "-c:v", "libx264",
                      (media / "v.mp4").string()});
  testing::runFFmpeg({"-f", "lavfi", "-i", "sine=duration=3", "-c:a", "aac", (media / "a.m4a").string()});
  f.origin.route("/v.mp4", Route{.body = readBinary(media / "v.mp4"), .ranges = true});
  f.origin.route("/a.m4a", Route{.body = readBinary(media / "a.m4a"), .ranges = true});
  model::Media m;
  m.Kind = "split";
  m.Title = "Joined";
  m.Video = model::Track{.URL = f.origin.url("/v.mp4")};
  m.Audio = model::Track{.URL = f.origin.url("/a.m4a")};
  auto task = f.downloads->Start(m, 8);
  ASSERT_TRUE(task) << task.error().text();
  Task done = f.waitEnded(task->ID);
  ASSERT_EQ(done.Status, "completed") << done.Error;
  EXPECT_EQ(testing::probeStreams(done.FilePath), "video\naudio\n");
  // Encoded audio comes in whole frames, so the joined length is not exactly 3 s.
  EXPECT_NEAR(testing::probeDuration(done.FilePath), 3, 0.5);
  EXPECT_TRUE(f.leftovers().empty());

  // One track missing: the other is stopped and the task fails with the first error.
  m.Audio->URL = f.origin.url("/missing.m4a");
  // Start accepts this media although its audio URL answers 404, whereas the missing progressive
  // file above was refused at once. Here the error is found on the ended task instead.
  auto broken = f.downloads->Start(m, 8);
  ASSERT_TRUE(broken);
  Task failed = f.waitEnded(broken->ID);
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.Error, "media server returned HTTP 404");
  EXPECT_TRUE(f.leftovers().empty());
}

// The same media object is used for three starts in turn: complete, with its middle segment
// missing, and with that segment slow.
TEST(Downloads, SegmentListsAreJoinedInOrder) {
  Fixture f("dl-segments");
  const fs::path media = f.root / "it's media";
  fs::create_directories(media);
  // FFmpeg's segmenter cuts at keyframes. At 10 frames a second, "-g 10" gives at least one
  // keyframe each second, so the 6 s can be cut every 2 s into s0.ts, s1.ts and s2.ts. With the
  // encoder's much longer default spacing the three files would not be certain.
  testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=6", "-c:v", "libx264", "-g",
                      "10", "-f", "segment", "-segment_time", "2", (media / "s%d.ts").string()});
  model::Media m;
  m.Kind = "segments";
  m.Title = "Segments";
  for (int i = 0; i < 3; ++i) {
    const std::string path = "/s" + std::to_string(i) + ".ts";
    f.origin.route(path, Route{.body = readBinary(media / ("s" + std::to_string(i) + ".ts"))});
    m.Segments.push_back({f.origin.url(path), 2, 0});
  }
  auto task = f.downloads->Start(m, 2);
  ASSERT_TRUE(task);
  Task done = f.waitEnded(task->ID);
  ASSERT_EQ(done.Status, "completed") << done.Error;
  EXPECT_EQ(done.CompletedSegments, 3);
  EXPECT_EQ(testing::probeStreams(done.FilePath), "video\n");
  // Three segments of 2 s make 6 s; a dropped or doubled segment would be 2 s off, well outside
  // the tolerance.
  EXPECT_NEAR(testing::probeDuration(done.FilePath), 6, 0.5);
  EXPECT_TRUE(f.leftovers().empty());
  // Nothing can be escaped inside single quotes in FFmpeg's list syntax. The quote is therefore
  // closed, an escaped apostrophe is written and a new quote is opened: it's becomes it'\''s.
  EXPECT_EQ(concatList({"/a/it's/0.segment"}), "file '/a/it'\\''s/0.segment'\n");

  // A missing segment fails the list; a slow one can be cancelled. Nothing is left either way.
  m.Segments[1].URL = f.origin.url("/gone.ts");
  auto broken = f.downloads->Start(m, 2);
  ASSERT_TRUE(broken);
  Task failed = f.waitEnded(broken->ID);
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.Error, "media server returned HTTP 404");
  // 20,000,000 bytes at 500,000 a second take about 40 s, so the list is still being fetched when
  // the cancel comes after 300 ms.
  f.origin.route("/slow.ts", Route{.generatedSize = 20'000'000, .rateLimit = 500'000});
  m.Segments[1].URL = f.origin.url("/slow.ts");
  auto slow = f.downloads->Start(m, 2);
  ASSERT_TRUE(slow);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(f.manager->Cancel(slow->ID));
  EXPECT_EQ(f.waitEnded(slow->ID).Status, "canceled");
  EXPECT_TRUE(f.leftovers().empty());
}

}  // namespace
}  // namespace marrowlight::download
