// Saves from sources that go silent: the head and 100 bytes, then nothing with the connection kept open.
// Direct files over one connection and over eight, HLS segments and an HLS playlist that FFmpeg reads all
// end "failed" with the stall error within the limit (here 1 s), leaving nothing behind; a source that is
// slow but moves is saved whole.
#include <gtest/gtest.h>

#include <filesystem>

#include "download/manager.hpp"
#include "download/start.hpp"
#include "support/download_fixture.hpp"
#include "support/ffmpeg_run.hpp"
#include "support/test_origin.hpp"
#include "support/test_paths.hpp"

namespace marrowlight::download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Route;

// The tasks run side by side under one manager and are then waited for in turn, so the whole test
// takes about as long as its slowest task.
TEST(DownloadStall, SilentSourcesFailAndSlowOnesFinish) {
  const fs::path root = fs::path(testing::scratchDir()) / "download-stall";
  fs::remove_all(root);
  Manager manager(Manager::Options{.root = (root / "Downloads").string(),
                                   .statePath = (root / "state" / "downloads.json").string(),
                                   .stallTimeout = 1s});
  // The lookup result is passed on even when there is no FFmpeg; the cases that do not need it
  // still run then.
  Downloads downloads(manager, [] {
    auto path = testing::ffmpegPath();
    return ffmpeg::Info{path.has_value(), path.value_or(""), "environment", ""};
  });
  testing::TestOrigin origin;
  origin.route("/one.mp4", Route{.generatedSize = 5'000'000, .stallAfter = 100});
  // The stall applies to each response, so every range connection gets its first 100 bytes and
  // then goes silent.
  origin.route("/ranged.mp4", Route{.generatedSize = 20'000'000, .ranges = true, .stallAfter = 100});
  origin.route("/seg0.ts", Route{.generatedSize = 50'000});
  origin.route("/seg1.ts", Route{.generatedSize = 50'000, .stallAfter = 100});
  // The first segment arrives whole and the second goes silent, so the list stalls part of the way
  // through. The relative names resolve against the playlist's own URL.
  origin.route("/native.m3u8", Route{.contentType = "application/vnd.apple.mpegurl",
                                     .body = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nseg0.ts\n"
                                             "#EXTINF:2,\nseg1.ts\n#EXT-X-ENDLIST\n"});
  // The byte range is what sets this playlist apart from the one above. It covers all 5,000,000
  // bytes of /one.mp4, which stalls after 100.
  origin.route("/ffmpeg.m3u8", Route{.contentType = "application/vnd.apple.mpegurl",
                                     .body = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n"
                                             "#EXT-X-BYTERANGE:5000000@0\none.mp4\n#EXT-X-ENDLIST\n"});
  // 40 bytes a second: slow, but never a second without a byte.
  origin.route("/slow.mp4", Route{.generatedSize = 120, .rateLimit = 40});

  struct Case {
    const char* name;
    std::string kind, path;
    int threads;
    bool ffmpeg;
  } cases[] = {
      {"one connection", "progressive", "/one.mp4", 1, false},
      {"eight connections", "progressive", "/ranged.mp4", 8, false},
      {"HLS segments", "hls", "/native.m3u8", 4, false},
      {"HLS through FFmpeg", "hls", "/ffmpeg.m3u8", 4, true},
  };
  // Holds pointers into the cases array, which outlives it.
  std::vector<std::pair<const Case*, std::string>> started;
  for (const Case& c : cases) {
    if (c.ffmpeg && !testing::ffmpegPath()) continue;
    model::Media m;
    m.Kind = c.kind;
    m.URL = origin.url(c.path);
    m.Title = c.name;
    auto task = downloads.Start(m, c.threads);
    ASSERT_TRUE(task) << c.name << ": " << task.error().text();
    started.emplace_back(&c, task->ID);
  }
  // 120 bytes at 40 a second take about 3 s, three times the stall limit. A limit on the total
  // time, rather than on the silence, would fail this task.
  model::Media slow;
  slow.Kind = "progressive";
  slow.URL = origin.url("/slow.mp4");
  slow.Title = "slow";
  auto slowTask = downloads.Start(slow, 1);
  ASSERT_TRUE(slowTask);

  const auto began = std::chrono::steady_clock::now();
  // Polls 4,000 times at 10 ms, at least 40 s, which is longer than the 30 s allowed below. A task
  // that never ends is returned while still active and fails the status check, so the test cannot
  // hang.
  auto ended = [&](const std::string& id) {
    for (int i = 0; i < 4000; ++i) {
      auto t = manager.Get(id);
      if (t && !isActiveStatus(t->Status)) return *t;
      std::this_thread::sleep_for(10ms);
    }
    return manager.Get(id).value_or(Task{});
  };
  for (const auto& [c, id] : started) {
    const Task t = ended(id);
    EXPECT_EQ(t.Status, "failed") << c->name;
    // Here the text after the prefix is FFmpeg's own, so only the prefix is checked.
    if (c->ffmpeg) {
      EXPECT_TRUE(t.Error.starts_with("FFmpeg: ")) << c->name << ": " << t.Error;
    } else {
      EXPECT_NE(t.Error.find("no data received for 1 s"), std::string::npos) << c->name << ": " << t.Error;
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s) << "each ended soon after a second of silence";
  const Task done = ended(slowTask->ID);
  EXPECT_EQ(done.Status, "completed") << done.Error;
  EXPECT_EQ(done.DownloadedBytes, 120);
  std::vector<std::string> left;
  // The folder still holds the completed slow file, so it cannot be expected to be empty; only
  // hidden names and .part files count as leftovers.
  for (const auto& e : fs::directory_iterator(manager.root())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".") || name.ends_with(".part")) left.push_back(name);
  }
  // front() is evaluated only when the check fails, and then the list has an entry.
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace marrowlight::download
