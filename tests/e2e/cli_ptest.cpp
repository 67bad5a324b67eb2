// marrowlight-cli against the real renderer: what a newcomer types at a terminal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process.hpp"
#include "support/test_origin.hpp"
#include "support/test_paths.hpp"

namespace marrowlight {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

platform::RunResult cli(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
  platform::RunOptions o;
  o.process.program = testing::cliBinary();
  o.process.args = std::move(args);
  o.input = std::move(input);
  o.captureStderr = true;
  o.timeout = 90s;
  auto r = platform::run(o);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : platform::RunResult{};
}

class CliPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("PEER_LOCATION").empty()) GTEST_SKIP() << "renderer peer not up (PEER_LOCATION unset)";
    ::setenv("MARROWLIGHT_PORT", "0", 1);
    name_ = env("PEER_GMEDIARENDER_FRIENDLY_NAME").empty() ? "PeerTV" : env("PEER_GMEDIARENDER_FRIENDLY_NAME");
  }
  std::string name_;
};

TEST_F(CliPeer, DiscoverVolumeAndACastWatchedUntilEnter) {
  auto found = cli({"discover", "--timeout", "2500"});
  EXPECT_EQ(found.status.code, 0) << found.err;
  EXPECT_NE(found.out.find("NAME"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find(name_), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("gmediarender"), std::string::npos) << found.out;

  auto volume = cli({"volume", "30", "--device", name_});
  EXPECT_EQ(volume.status.code, 0) << volume.out << volume.err;
  EXPECT_NE(volume.out.find("volume: 30"), std::string::npos) << volume.out;

  // A short video served where the renderer can fetch it, cast through the proxy; Enter ends the watch.
  fs::path dir = fs::path(testing::scratchDir()) / "cli";
  fs::create_directories(dir);
  platform::RunOptions make;
  make.process.program = "/usr/bin/ffmpeg";
  make.process.args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                       "testsrc=duration=20:size=320x240:rate=25", "-c:v", "libx264", "-preset", "ultrafast",
                       "-movflags", "+faststart", (dir / "v.mp4").string()};
  make.timeout = 60s;
  ASSERT_TRUE(platform::run(make)->success());
  std::ifstream in(dir / "v.mp4", std::ios::binary);
  testing::TestOrigin origin(env("PEER_CTL_ADDR").empty() ? "10.77.0.1" : env("PEER_CTL_ADDR"));
  origin.route("/v.mp4", testing::Route{.contentType = "video/mp4",
                                        .body = std::string(std::istreambuf_iterator<char>(in), {}),
                                        .ranges = true});

  platform::ProcessOptions o;
  o.program = testing::cliBinary();
  o.args = {"cast", origin.url("/v.mp4"), "--device", name_, "--title", "CLI test", "--duration", "20"};
  o.stdinMode = platform::Stdio::kPipe;
  o.stdoutMode = platform::Stdio::kPipe;
  o.stderrMode = platform::Stdio::kInherit;
  auto p = platform::Process::start(o);
  ASSERT_TRUE(p);
  std::string out;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Read until the progress line shows the renderer playing a few seconds in.
  while (std::chrono::steady_clock::now() < deadline && out.find("PLAYING  [") == std::string::npos) {
    auto n = p->readStdout(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  EXPECT_NE(out.find("Casting to " + name_ + ": http://"), std::string::npos) << out;
  EXPECT_NE(out.find("/stream/"), std::string::npos) << out;
  EXPECT_NE(out.find("PLAYING  ["), std::string::npos) << out;
  ASSERT_TRUE(p->writeStdin("\n"));
  p->closeStdin();
  for (;;) {
    auto n = p->readStdout(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  auto exit = p->wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0) << out;
  EXPECT_FALSE(origin.requestsFor("/v.mp4").empty()) << "the renderer fetched through the proxy";
}

}  // namespace
}  // namespace marrowlight
