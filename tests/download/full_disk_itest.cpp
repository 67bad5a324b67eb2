// A download folder that fills up: the task fails with the system's message and leaves no temporary file.
// Runs as root only, in a mount namespace of its own with a 2 MiB tmpfs as the download folder.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "download/manager.hpp"
#include "download/start.hpp"
#include "support/ffmpeg_run.hpp"
#include "support/test_origin.hpp"
#include "support/test_paths.hpp"

namespace marrowlight::download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FullDisk, TheTaskFailsAndLeavesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a tmpfs of its own";
  // Gives this thread a mount namespace of its own, which threads started later inherit, so the
  // manager's workers see the small disk too.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  // Without this, where "/" is a shared mount, the tmpfs below would also appear in the system's
  // own namespace.
  ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  const fs::path base = fs::path(testing::scratchDir()) / "full-disk";
  fs::remove_all(base);
  fs::create_directories(base / "small");
  ASSERT_EQ(::mount("tmpfs", (base / "small").c_str(), "tmpfs", 0, "size=2m"), 0);

  testing::TestOrigin origin;
  origin.route("/big.mp4", testing::Route{.generatedSize = 8'000'000, .ranges = true});
  // Both files are about four times the size of the disk. This one is served without ranges, so
  // running out of space is tried with and without range support.
  origin.route("/seq.mp4", testing::Route{.generatedSize = 8'000'000});
  Manager::Options o;
  o.root = (base / "small" / "Downloads").string();
  // Kept outside the tmpfs, so the full disk affects the download folder and not the task state.
  o.statePath = (base / "state.json").string();
  Manager manager(o);
  {
    Downloads downloads(manager, [] { return ffmpeg::Info{}; });
    for (const char* path : {"/big.mp4", "/seq.mp4"}) {
      model::Media m;
      m.Kind = "progressive";
      m.URL = origin.url(path);
      m.Title = path + 1;
      auto task = downloads.Start(m, 4);
      ASSERT_TRUE(task) << task.error().text();
      Task ended;
      // Waits at most about ten seconds (1000 times 10 ms); a task still active by then fails the
      // status check below.
      for (int i = 0; i < 1000; ++i) {
        ended = manager.Get(task->ID).value_or(Task{});
        if (!isActiveStatus(ended.Status)) break;
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(ended.Status, "failed") << path;
      EXPECT_NE(ended.Error.find("No space left on device"), std::string::npos) << ended.Error;
    }
  }
  std::vector<std::string> left;
  // Lists hidden entries too, so a leftover work folder whose name starts with a dot would be
  // found.
  for (const auto& e : fs::directory_iterator(o.root)) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
  ::umount((base / "small").c_str());
}

}  // namespace
}  // namespace marrowlight::download
