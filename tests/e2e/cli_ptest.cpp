// marrowlight-cli against the real renderer: what a newcomer types at a terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dlna/discovery.hpp"
#include "dlna/soap.hpp"
#include "platform/network.hpp"
#include "platform/process.hpp"
#include "platform/udp.hpp"
#include "support/cli_run.hpp"
#include "support/fake_renderer.hpp"
#include "support/ffmpeg_run.hpp"
#include "support/peer_namespace.hpp"
#include "support/processes.hpp"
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

using testing::runCli;

class CliPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("PEER_LOCATION").empty()) GTEST_SKIP() << "renderer peer not up (PEER_LOCATION unset)";
    // These tests discover: only ever from the controller namespace, whose one network is the renderer's.
    ASSERT_TRUE(testing::insidePeerNamespace());
    ctlAddress_ = dlna::localIPv4Interfaces()->front().Address;
    ::setenv("MARROWLIGHT_PORT", "0", 1);
    name_ =
        env("PEER_GMEDIARENDER_FRIENDLY_NAME").empty() ? "PeerTV" : env("PEER_GMEDIARENDER_FRIENDLY_NAME");
  }
  std::string name_;
  std::uint32_t ctlAddress_ = 0;
};

TEST_F(CliPeer, DiscoverVolumeAndACastWatchedUntilEnter) {
  auto found = runCli({"discover", "--timeout", "3000"});
  EXPECT_EQ(found.status.code, 0) << found.err;
  EXPECT_NE(found.out.find("NAME"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find(name_), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("gmediarender"), std::string::npos) << found.out;

  auto volume = runCli({"volume", "30", "--device", name_});
  EXPECT_EQ(volume.status.code, 0) << volume.out << volume.err;
  EXPECT_NE(volume.out.find("volume: 30"), std::string::npos) << volume.out;

  // A short video served where the renderer can fetch it, cast through the proxy; Enter ends the watch.
  fs::path dir = fs::path(testing::scratchDir()) / "cli";
  fs::create_directories(dir);
  platform::RunOptions make;
  auto ffmpeg = testing::ffmpegPath();
  if (!ffmpeg) GTEST_SKIP() << "ffmpeg is not on the search path";
  make.process.program = *ffmpeg;
  make.process.args = {"-hide_banner",
                       "-loglevel",
                       "error",
                       "-y",
                       "-f",
                       "lavfi",
                       "-i",
                       "testsrc=duration=20:size=320x240:rate=25",
                       "-c:v",
                       "libx264",
                       "-preset",
                       "ultrafast",
                       "-movflags",
                       "+faststart",
                       (dir / "v.mp4").string()};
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
  // Read until the progress line shows the renderer playing and the renderer has fetched the video (a
  // renderer may report PLAYING before its player has asked for a byte).
  while (std::chrono::steady_clock::now() < deadline &&
         (out.find("PLAYING  [") == std::string::npos || origin.requestsFor("/v.mp4").empty())) {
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

// The byte counts after `label` ("uploaded", "encoded") in the live lines a capture has printed so far, in
// their order.
std::vector<double> liveCounts(const std::string& out, const std::string& label) {
  const std::regex count(label + R"( ([0-9.]+) (B|KiB|MiB|GiB))");
  std::vector<double> counts;
  for (std::sregex_iterator it(out.begin(), out.end(), count), end; it != end; ++it) {
    const std::string unit = (*it)[2];
    const double scale = unit == "B" ? 1 : unit == "KiB" ? 1024 : unit == "MiB" ? 1 << 20 : 1 << 30;
    counts.push_back(std::stod((*it)[1]) * scale);
  }
  return counts;
}

TEST_F(CliPeer, CaptureCastsARecordingUploadedInRealTimeUntilEnter) {
  testing::OrphanCatcher orphans;  // an FFmpeg that outlived the host would be handed to this process
  ASSERT_TRUE(orphans.catching());
  // A tab recording as the browser makes it: WebM with VP8 and Opus.
  const fs::path dir = fs::path(testing::scratchDir()) / "cli";
  fs::create_directories(dir);
  const fs::path recording = dir / "rec.webm";
  // clang-format off
  testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc=size=640x360:rate=30", "-f", "lavfi", "-i", "sine",
                      "-t", "20", "-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "1500k",
                      "-c:a", "libopus", recording.string()});
  // clang-format on
  if (HasFatalFailure() || IsSkipped()) return;
  model::Device renderer;
  renderer.AVTransport = {env("PEER_AVT_SERVICE"), env("PEER_AVT_CONTROL")};
  ASSERT_FALSE(renderer.AVTransport.ControlURL.empty()) << "PEER_AVT_CONTROL unset";

  platform::ProcessOptions o;
  o.program = testing::cliBinary();
  o.args = {"capture", recording.string(), "--device", name_, "--duration", "20"};
  o.stdinMode = platform::Stdio::kPipe;  // kept open: only Enter ends the capture
  o.stdoutMode = platform::Stdio::kPipe;
  o.stderrMode = platform::Stdio::kInherit;
  auto p = platform::Process::start(o);
  ASSERT_TRUE(p);
  // Nothing below may wait for the CLI forever.
  std::jthread watchdog([&p](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any never;
    std::unique_lock lock(m);
    if (!never.wait_for(lock, stop, 150s, [] { return false; }) && !stop.stop_requested()) p->kill();
  });
  std::string out;
  char buf[4096];
  auto readSome = [&] {
    auto n = p->readStdout(buf, sizeof buf);
    if (!n || *n == 0) return false;
    out.append(buf, *n);
    return true;
  };
  // Until a live line shows the renderer connected and the encoded count has grown between two lines.
  auto encodingGrows = [&] {
    if (out.find("renderer connected") == std::string::npos) return false;
    auto counts = liveCounts(out, "encoded");
    return counts.size() >= 2 && counts.back() > counts[counts.size() - 2] && counts.front() < counts.back();
  };
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (!encodingGrows() && std::chrono::steady_clock::now() < deadline && readSome()) {
  }
  ASSERT_TRUE(encodingGrows()) << out;
  EXPECT_NE(out.find("Casting rec to " + name_ + ": http://" + env("PEER_CTL_ADDR") + ":"), std::string::npos)
      << out;
  EXPECT_NE(out.find("(20.0 s from --duration)"), std::string::npos) << out;
  EXPECT_NE(out.find("The renderer is connected."), std::string::npos) << out;
  EXPECT_NE(out.find("\ruploaded "), std::string::npos) << "the counters are one line rewritten in place\n"
                                                        << out;
  // Uploaded in real time, not all at once: the first count is a small part of the file.
  const auto uploaded = liveCounts(out, "uploaded");
  ASSERT_FALSE(uploaded.empty());
  EXPECT_LT(uploaded.front(), 0.4 * static_cast<double>(fs::file_size(recording))) << out;
  const std::string streamUrl = [&] {
    const auto at = out.find("http://");
    return out.substr(at, out.find('\n', at) - at);
  }();

  // The host (the CLI's child) runs FFmpeg for the renderer's connection, and the renderer plays the stream.
  const auto hosts = testing::childrenNamed(static_cast<pid_t>(p->pid()), "marrowlight");
  ASSERT_EQ(hosts.size(), 1u);
  const auto encoders = testing::childrenNamed(hosts[0], "ffmpeg");
  EXPECT_FALSE(encoders.empty()) << "no FFmpeg under the host while the renderer is connected";
  dlna::TransportStatus playing;
  std::optional<double> firstPosition;
  bool advanced = false;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !advanced && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(500ms)) {
    auto status = dlna::ReadTransportStatus(util::Context(), renderer);
    if (!status || status->State != "PLAYING") continue;
    playing = *status;
    if (!firstPosition) firstPosition = status->CurrentTime;
    advanced = status->CurrentTime >= *firstPosition + 2;
  }
  EXPECT_TRUE(advanced) << "the renderer did not play: " << playing.State << " at " << playing.CurrentTime;
  EXPECT_EQ(playing.TrackURL, streamUrl);

  // Enter, with the input still open, ends the capture: the counters stop, the renderer stops.
  ASSERT_TRUE(p->writeStdin("\n"));
  while (readSome()) {
  }
  auto exit = p->wait();
  watchdog.request_stop();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0) << out;
  EXPECT_EQ(exit->signal, 0) << "killed by the watchdog\n" << out;
  p->closeStdin();
  EXPECT_NE(out.find("\nStopped. Uploaded "), std::string::npos) << out;
  EXPECT_EQ(out.find("failed"), std::string::npos) << out;
  auto stopped = dlna::ReadTransportStatus(util::Context(), renderer);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->State, "STOPPED");
  // No FFmpeg outlived the command: the host's are gone, and none was left to this process.
  for (pid_t encoder : encoders) EXPECT_FALSE(fs::exists("/proc/" + std::to_string(encoder))) << encoder;
  for (pid_t orphan : testing::childrenNamed(::getpid(), "ffmpeg")) {
    ADD_FAILURE() << "FFmpeg " << orphan << " outlived the host";
    testing::OrphanCatcher::awaitEnd(orphan, 1s);
  }
}

// Answers every M-SEARCH that reaches the controller's address with one location, as a renderer would.
class SsdpAnswer {
 public:
  SsdpAnswer(std::uint32_t address, std::string location) : location_(std::move(location)) {
    auto group = platform::UdpSocket::open({dlna::kSsdpMulticastGroup, dlna::kSsdpPort}, true);
    auto out = platform::UdpSocket::open({address, 0});
    if (!group || !out || !group->joinMulticastGroup(dlna::kSsdpMulticastGroup, address)) return;
    group_ = std::move(*group);
    out_ = std::move(*out);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  bool ready() const { return out_.valid(); }

 private:
  void serve(const std::stop_token& stop) {
    std::string buffer(65536, '\0');
    while (!stop.stop_requested()) {
      platform::UdpEndpoint from;
      auto n = group_.receiveFrom(buffer.data(), buffer.size(), util::Clock::now() + 50ms, &from);
      if (!n || !buffer.starts_with("M-SEARCH")) continue;
      (void)out_.sendTo("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=100\r\nEXT:\r\nLOCATION: " + location_ +
                            "\r\nST: upnp:rootdevice\r\nUSN: uuid:hostile::upnp:rootdevice\r\n\r\n",
                        from, util::Clock::now() + 1s);
    }
  }

  std::string location_;
  platform::UdpSocket group_, out_;
  std::jthread thread_;  // last: stops before the sockets close
};

TEST_F(CliPeer, DiscoverShowsAHostileNameWithoutItsEscapes) {
  // A renderer whose description names it with sequences that retitle and clear a terminal, and a C1 CSI.
  const std::string hostileName = "Evil&#27;]0;pwned&#7;TV&#27;[2J&#155;31m";
  dlnatest::FakeHttpServer description(
      [&](const dlnatest::RecordedRequest&) {
        dlnatest::Reply r;
        r.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""}};
        r.body = dlnatest::readFile(dlnatest::kFixtures + "description.xml");
        r.body.replace(r.body.find("PeerTV"), 6, hostileName);
        r.body.replace(r.body.find("uuid:6a2c1b1e"), 13, "uuid:0bad0bad");
        r.body.replace(r.body.find("http://10.77.0.2:49494/"), 23, description.url("/"));
        return r;
      },
      env("PEER_CTL_ADDR"));
  SsdpAnswer answer(ctlAddress_, description.url("/description.xml"));
  ASSERT_TRUE(answer.ready());

  auto found = runCli({"discover", "--timeout", "3000"});
  EXPECT_EQ(found.status.code, 0) << found.err;
  EXPECT_FALSE(description.requests().empty()) << "the host never read the hostile description";
  EXPECT_NE(found.out.find(R"(Evil\x1b]0;pwned\x07TV\x1b[2J\x9b31m)"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find(name_), std::string::npos) << "the real renderer is still listed\n" << found.out;
  for (const char* raw : {"\x1b", "\x07", "\xc2\x9b"})
    EXPECT_EQ(found.out.find(raw), std::string::npos) << found.out;
}

}  // namespace
}  // namespace marrowlight
