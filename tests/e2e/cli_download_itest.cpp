// Saving a video from a terminal with marrowlight-cli: the progress line, the saved path, the task table,
// Ctrl-C cancelling, and the task commands.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "platform/process.hpp"
#include "support/cli_run.hpp"
#include "support/ffmpeg_run.hpp"
#include "support/hls_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/test_origin.hpp"
#include "support/test_paths.hpp"

namespace marrowlight {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs marrowlight-cli as a child process against a local HTTP origin, then checks its exit
// status, its printed text and the files on disk. Each test builds a Folders before the first run,
// because the child takes HOME and LOCALAPPDATA from this process's environment, and keeps it
// until the end so that later commands find the tasks of earlier ones. Two tests start the CLI on
// a second thread, since the run blocks until the CLI ends and the test must send it a signal
// meanwhile.
struct Folders {
  fs::path base;
  testing::ScopedEnv home;
  testing::ScopedEnv appData;
  // Members are initialised in the order they are declared, so base has to stay above home and
  // appData, which are built from it.
  explicit Folders(const std::string& name)
      : base(fs::path(testing::scratchDir()) / name),
        home("HOME", (base / "home").string()),
        appData("LOCALAPPDATA", (base / "appdata").string()) {
    // Clears what an earlier run left under the same name; an old "slow.mp4.part" would otherwise
    // pass for a download under way.
    fs::remove_all(base);
    fs::create_directories(base / "home");
  }
  fs::path downloads() const { return base / "home" / "Downloads" / "Marrowlight"; }
};

TEST(CliDownload, SavesWithAProgressLineAndListsTheTask) {
  testing::TestOrigin origin;
  origin.route("/clip.mp4",
               testing::Route{.generatedSize = 4'000'000, .ranges = true, .rateLimit = 4'000'000});
  Folders f("cli-download");
  auto r =
      testing::runCli({"download", origin.url("/clip.mp4"), "--title", "Terminal clip", "--threads", "2"});
  EXPECT_EQ(r.status.code, 0) << r.out << r.err;
  const fs::path saved = f.downloads() / "Terminal clip.mp4";
  EXPECT_NE(r.out.find("Saved " + saved.string()), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("%  "), std::string::npos) << "a progress line: " << r.out;
  EXPECT_NE(r.out.find("MiB/s"), std::string::npos) << r.out;
  EXPECT_EQ(fs::file_size(saved), 4'000'000u);

  // A new process lists the task, so its record has to outlive the process that made the download.
  auto list = testing::runCli({"downloads"});
  EXPECT_EQ(list.status.code, 0) << list.err;
  EXPECT_NE(list.out.find("completed"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(saved.string()), std::string::npos) << list.out;

  auto unknown = testing::runCli({"cancel", "no-such-task"});
  EXPECT_EQ(unknown.status.code, 1);
  EXPECT_NE(unknown.out.find("download task not found"), std::string::npos) << unknown.out;
  // 17 threads is a usage problem and ends with 2, while the well-formed cancel of an unknown task
  // above ends with 1.
  auto usage = testing::runCli({"download", origin.url("/clip.mp4"), "--threads", "17"});
  EXPECT_EQ(usage.status.code, 2) << usage.err;
}

// An encrypted HLS playlist saved through the real host and FFmpeg, its progress counted in segments.
TEST(CliDownload, SavesHLSCountingSegments) {
  if (!testing::hlsFixturesAvailable()) GTEST_SKIP() << "ffmpeg or openssl is missing";
  const auto fixtures = testing::makeHLSFixtures(fs::path(testing::scratchDir()) / "hls-fixtures");
  testing::TestOrigin origin;
  const std::string url = testing::serveFixture(origin, "/show", fixtures.at("aes-iv"));
  Folders f("cli-download-hls");
  auto r = testing::runCli({"download", "--kind", "hls", url, "--title", "Episode 1"});
  EXPECT_EQ(r.status.code, 0) << r.out << r.err;
  const fs::path saved = f.downloads() / "Episode 1.mp4";
  EXPECT_NE(r.out.find("Saved " + saved.string()), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("segments 3/3"), std::string::npos) << r.out;
  EXPECT_EQ(testing::probeStreams(saved.string()), "video\naudio\n");
  EXPECT_NEAR(testing::probeDuration(saved.string()), 6, 1.0);
  // Decodes the saved file as well, because the right streams and a length near 6 seconds could
  // also come from a file with damaged pictures or sound.
  EXPECT_EQ(testing::decodeErrors(saved.string()), "");
}

// Ctrl-C cancels the download and waits until it has ended: no temporary file is left.
TEST(CliDownload, InterruptCancels) {
  testing::TestOrigin origin;
  // The size is 50 times the rate limit, so the download is far from done when the signal arrives.
  origin.route("/slow.mp4", testing::Route{.generatedSize = 50'000'000, .rateLimit = 1'000'000});
  Folders f("cli-download-cancel");
  platform::RunOptions o;
  o.process.program = testing::cliBinary();
  o.process.args = {"download", origin.url("/slow.mp4"), "--title", "slow"};
  o.captureStderr = true;
  o.timeout = 60s;
  // Written by the runner thread and read only after join, so it needs no lock.
  std::optional<util::Result<platform::RunResult>> result;
  std::thread runner([&] { result.emplace(platform::run(o)); });
  // Interrupt once the download is under way (its temporary file exists).
  for (int i = 0; i < 500 && !fs::exists(f.downloads() / "slow.mp4.part"); ++i)
    std::this_thread::sleep_for(10ms);
  // Not an ASSERT: returning here would destroy a thread that has not been joined, which ends the
  // whole test program.
  EXPECT_TRUE(fs::exists(f.downloads() / "slow.mp4.part"));
  std::this_thread::sleep_for(300ms);
  ::system(("pkill -INT -f -- '" + origin.url("/slow.mp4") + "'").c_str());
  runner.join();
  // Asks first whether the runner stored anything, then whether the CLI could be run; only then is
  // the double dereference below valid.
  ASSERT_TRUE(result && *result);
  const platform::RunResult& r = **result;
  EXPECT_EQ(r.status.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("canceled"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(f.downloads() / "slow.mp4.part"));
  EXPECT_FALSE(fs::exists(f.downloads() / "slow.mp4"));
}

// The terminal client killed in the middle of a download: its host ends the task as interrupted and keeps
// what it fetched; `downloads` marks it resumable and `resume` finishes it into a file equal to the source.
TEST(CliDownload, KilledThenResumed) {
  testing::TestOrigin origin;
  constexpr std::uint64_t kSize = 12'000'000;
  origin.route("/long.mp4", testing::Route{.generatedSize = kSize, .ranges = true, .rateLimit = 1'000'000});
  Folders f("cli-download-resume");
  platform::RunOptions o;
  o.process.program = testing::cliBinary();
  o.process.args = {"download", origin.url("/long.mp4"), "--title", "long", "--threads", "4"};
  o.captureStdout = o.captureStderr = true;
  o.timeout = 60s;
  std::optional<util::Result<platform::RunResult>> result;
  std::thread runner([&] { result.emplace(platform::run(o)); });
  // Gives the CLI about 1.5 seconds to fetch a part. SIGKILL cannot be caught, so the CLI has no
  // chance to tell its host to stop.
  std::this_thread::sleep_for(1500ms);
  ::system(("pkill -KILL -f -- '" + origin.url("/long.mp4") + "'").c_str());
  runner.join();
  ASSERT_TRUE(origin.waitForNoOpenConnections(20s)) << "the host saw its client go and stopped";

  auto list = testing::runCli({"downloads"});
  EXPECT_NE(list.out.find("resumable"), std::string::npos) << list.out;
  const auto line = list.out.find('\n');
  ASSERT_NE(line, std::string::npos) << list.out;
  // The first line is the heading, so the id is the first 24 characters of the second one.
  const std::string id = list.out.substr(line + 1, 24);
  // Forgets the requests of the killed run, so that the sum below counts the resumed bytes alone.
  origin.clearRequests();
  auto resumed = testing::runCli({"resume", id});
  EXPECT_EQ(resumed.status.code, 0) << resumed.out << resumed.err;
  const fs::path saved = f.downloads() / "long.mp4";
  EXPECT_NE(resumed.out.find("Saved " + saved.string()), std::string::npos) << resumed.out;
  EXPECT_EQ(testing::sha256Hex(testing::readFile(saved.string())), testing::generatedSha256(kSize));
  std::uint64_t again = 0;
  for (const auto& r : origin.requestsFor("/long.mp4")) again += r.bodyBytesSent;
  // 12,000,000 * 9 / 10 is 10,800,000, so this passes only if more than a tenth of the file was
  // not sent again.
  EXPECT_LT(again, kSize * 9 / 10) << "only what was missing is fetched";
  auto twice = testing::runCli({"resume", id});
  EXPECT_NE(twice.out.find("download task cannot be resumed"), std::string::npos) << twice.out;
}

}  // namespace
}  // namespace marrowlight
