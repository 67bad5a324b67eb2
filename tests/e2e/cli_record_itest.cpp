// Saving a recording from a terminal with `marrowlight-cli record`: the WebM sent through the host's
// recording actions comes out byte for byte, with subtitles as a playable MP4, and Ctrl-C pressed in the
// terminal (which reaches the host too) cancels it and leaves nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process.hpp"
#include "support/cli_run.hpp"
#include "support/download_fixture.hpp"
#include "support/ffmpeg_run.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace marrowlight {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readBinary;

// A home and a data folder of the test's own (the host saves into <home>/Downloads/Marrowlight), and a
// 3-second WebM of about 1.5 MiB made by FFmpeg (noise keeps VP8 from squeezing it).
class CliRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::ffmpegPath()) GTEST_SKIP() << "ffmpeg is not on the search path";
    base_ = fs::path(testing::scratchDir()) /
            ("cli-record-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "home");
    home_.emplace("HOME", (base_ / "home").string());
    appData_.emplace("LOCALAPPDATA", (base_ / "appdata").string());
    webm_ = (base_ / "screen.webm").string();
    testing::runFFmpeg(
        {"-f",        "lavfi",   "-i",        "testsrc=size=320x240:rate=25,noise=alls=60:allf=t",
         "-f",        "lavfi",   "-i",        "sine=frequency=440",
         "-c:v",      "libvpx",  "-deadline", "realtime",
         "-cpu-used", "8",       "-b:v",      "4M",
         "-c:a",      "libopus", "-t",        "3",
         webm_});
  }
  fs::path downloads() const { return base_ / "home" / "Downloads" / "Marrowlight"; }

  fs::path base_;
  std::optional<testing::ScopedEnv> home_;
  std::optional<testing::ScopedEnv> appData_;
  std::string webm_;
};

TEST_F(CliRecord, SavesTheRecordingByteForByte) {
  ASSERT_GT(fs::file_size(webm_), 1u << 20) << "more than one chunk";
  auto r = testing::runCli({"record", webm_, "--title", "Screen capture", "--duration", "3"});
  EXPECT_EQ(r.status.code, 0) << r.out << r.err;
  const fs::path saved = downloads() / "Screen capture.webm";
  EXPECT_NE(r.out.find("Saved " + saved.string()), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("recording "), std::string::npos) << "a progress line: " << r.out;
  EXPECT_NE(r.out.find("/ 1.5 MiB"), std::string::npos) << "the estimate of 3 seconds: " << r.out;
  EXPECT_TRUE(readBinary(saved) == readBinary(webm_));

  auto list = testing::runCli({"downloads"});
  EXPECT_NE(list.out.find("completed"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(saved.string()), std::string::npos) << list.out;
}

TEST_F(CliRecord, SubtitlesGiveAPlayableMP4) {
  const fs::path srt = base_ / "captions.srt";
  std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:02,000\nHello from the terminal\n";
  auto r = testing::runCli({"record", webm_, "--subtitles", srt.string()});
  EXPECT_EQ(r.status.code, 0) << r.out << r.err;
  const fs::path saved = downloads() / "screen.mp4";
  EXPECT_NE(r.out.find("Saved " + saved.string()), std::string::npos) << r.out;
  EXPECT_EQ(testing::probeStreams(saved.string()), "video\naudio\n");
  EXPECT_EQ(testing::decodeErrors(saved.string()), "");
}

TEST_F(CliRecord, UsageProblems) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"record"}, "record: missing argument"},
      {{"record", webm_, "--duration", "soon"}, "record: \"soon\" is not a duration"},
      {{"record", webm_, "--threads", "2"}, "record: unknown option --threads"},
      {{"record", (base_ / "missing.webm").string()}, "record: cannot read"},
  };
  for (const auto& c : cases) {
    auto r = testing::runCli(c.args);
    EXPECT_EQ(r.status.code, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(downloads()) && !fs::is_empty(downloads()));
}

// The recording is read from a pipe the test feeds, so Ctrl-C arrives while it is under way. The CLI runs
// in a session of its own, and the interrupt goes to its whole process group, the host included, as a
// terminal sends it.
TEST_F(CliRecord, InterruptCancelsAndLeavesNothing) {
  const fs::path pipe = base_ / "live.webm";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  platform::ProcessOptions o;
  o.program = "/usr/bin/setsid";
  o.args = {testing::cliBinary(), "record", pipe.string()};
  auto cli = platform::Process::start(o);
  ASSERT_TRUE(cli) << cli.error().text();
  const std::string media = readBinary(webm_);
  std::ofstream feed(pipe, std::ios::binary);  // waits for the CLI to open the pipe
  feed.write(media.data(), (1 << 20) + 1000).flush();
  // The first chunk is in the temporary file; the CLI waits for the rest of the second.
  const fs::path part = downloads() / "live.webm.part";
  for (int i = 0; i < 1000 && !(fs::exists(part) && fs::file_size(part) == 1u << 20); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(part));
  ASSERT_EQ(::kill(-static_cast<pid_t>(cli->pid()), SIGINT), 0);
  feed << "more";
  feed.close();
  std::string out;
  char buffer[4096];
  for (auto n = cli->readStdout(buffer, sizeof buffer); n && *n > 0;
       n = cli->readStdout(buffer, sizeof buffer))
    out.append(buffer, *n);
  auto status = cli->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1) << out;
  EXPECT_NE(out.find("canceled"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(downloads() / "live.webm"));
  auto list = testing::runCli({"downloads"});
  EXPECT_NE(list.out.find("canceled"), std::string::npos) << list.out;
}

}  // namespace
}  // namespace marrowlight
