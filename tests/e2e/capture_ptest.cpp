// Tab capture end to end on the real renderers: the real host prepares a capture, a recording (made by real
// Chromium for gmediarender, by FFmpeg for rygel) is uploaded at real-time pace (one chunk a second, as the
// extension does), "captureActivate" answers once the renderer has connected, the renderer plays with an
// advancing position, the counters move, and stop leaves no FFmpeg. Run as root inside the controller
// namespace with the peer's variables in the environment:
//   set -a; eval "$(PEER_RENDERER='gmediarender rygel' renderer-peer.sh up)"; set +a
//   ip netns exec rp-ctl capture_ptest
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <thread>

#include "http/client.hpp"
#include "support/ffmpeg_run.hpp"
#include "support/host_process.hpp"
#include "support/peer_namespace.hpp"
#include "support/test_paths.hpp"

namespace marrowlight {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::childrenNamed;
using testing::env;
using testing::eventually;
using testing::Host;
using util::Json;

constexpr int kRecordingSeconds = 20;
constexpr int kChromiumSeconds = 30;  // the length of tests/fixtures/chromium-tab.webm

// A tab recording as the browser makes it: WebM with VP8 and Opus at 30 frames a second (small, so that it is
// made quickly on a busy machine).
const std::string& recording() {
  static const std::string bytes = [] {
    const fs::path file = fs::path(testing::scratchDir()) / "capture-peer.webm";
    if (!fs::exists(file)) {
      testing::runFFmpeg(
          {"-f", "lavfi", "-i", fmt::format("testsrc=size=320x240:rate=30:duration={}", kRecordingSeconds),
           "-f", "lavfi", "-i", fmt::format("sine=duration={}", kRecordingSeconds), "-c:v", "libvpx",
           "-deadline", "realtime", "-cpu-used", "8", "-b:v", "1M", "-c:a", "libopus", file.string()});
    }
    return testing::readFile(file);
  }();
  return bytes;
}

// A tab recording made by real headless Chromium (MediaRecorder of a canvas animation and an oscillator,
// VP8 and Opus, one chunk a second, joined as the extension uploads them).
std::string chromiumRecording() {
  return testing::readFile(testing::sourceDir() + "/tests/fixtures/chromium-tab.webm");
}

// Uploads a recording of `seconds` in one chunk per second of it, until it is all sent or stopped.
class Uploader {
 public:
  Uploader(std::string url, std::string data, int seconds)
      : thread_([this, url = std::move(url), data = std::move(data), seconds](std::stop_token stop) {
          const std::size_t chunk = data.size() / static_cast<std::size_t>(seconds) + 1;
          for (std::size_t at = 0; at < data.size() && !stop.stop_requested(); at += chunk) {
            http::Request req;
            req.method = "POST";
            req.url = url;
            req.headers.set("Content-Type", "video/webm");
            req.body = data.substr(at, chunk);
            auto r = http::fetch(util::Context().withTimeout(10s), req);
            if (!r || r->status != 204) ++failures;
            std::this_thread::sleep_for(1s);
          }
        }) {}
  std::atomic<int> failures{0};

 private:
  std::jthread thread_;
};

class CapturePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("PEER_LOCATION").empty()) GTEST_SKIP() << "renderer peer not up (PEER_LOCATION unset)";
    ASSERT_TRUE(testing::insidePeerNamespace());
    ASSERT_FALSE(recording().empty());
  }

  static Json request(Host& host, const std::string& action, const model::Device& device,
                      const std::string& captureID = "", std::int64_t timeout = 0) {
    protocol::NativeRequest r;
    r.Action = action;
    r.Device = device;
    r.Media.Kind = "capture";
    r.Media.Title = "A browser tab";
    r.CaptureID = captureID;
    r.Timeout = timeout;
    return host.call(std::move(r));
  }

  // Prepares, uploads and activates a capture on the renderer named `name`; checks that it plays and that
  // stop leaves nothing behind.
  static void captureOn(const std::string& name, const std::string& recordingBytes, int seconds) {
    auto host = Host::start();
    ASSERT_TRUE(host);
    auto device = host->discover(name);
    ASSERT_TRUE(device);
    Json prepared = request(*host, "capturePrepare", *device)["result"];
    const std::string id = prepared.value("captureId", "");
    ASSERT_FALSE(id.empty()) << prepared.dump();
    EXPECT_TRUE(prepared.value("streamUrl", "").starts_with("http://" + env("PEER_CTL_ADDR") + ":"));
    Uploader uploader(prepared.value("uploadUrl", ""), recordingBytes, seconds);

    Json active = request(*host, "captureActivate", *device, id, 30000);
    ASSERT_TRUE(active.value("ok", false)) << active.dump();
    EXPECT_TRUE(active["result"].value("receiverConnected", false));
    std::cout << "[" << name << "] active: " << active["result"].dump() << std::endl;

    // The renderer plays, and its position advances.
    Json last;
    std::optional<double> first;
    EXPECT_TRUE(eventually(30s, [&] {
      last = host->status(*device);
      if (last.value("state", "") != "PLAYING") return false;
      const double now = last.value("currentTime", -1.0);
      if (!first) first = now;
      return now >= *first + 3;
    })) << last.dump();
    auto counters = [&] { return request(*host, "captureStatus", *device, id)["result"]; };
    Json before = counters();
    std::this_thread::sleep_for(2s);
    Json later = counters();
    std::cout << "[" << name << "] status: " << later.dump() << std::endl;
    EXPECT_TRUE(later.value("active", false));
    EXPECT_GT(later["stats"].value("uploadedBytes", 0), before["stats"].value("uploadedBytes", 0));
    EXPECT_GT(later["stats"].value("outputBytes", 0), before["stats"].value("outputBytes", 0));
    EXPECT_TRUE(later["stats"].value("outputReady", false));
    EXPECT_EQ(later["stats"].value("transcoderFailure", -1), 0) << later.dump();
    EXPECT_EQ(uploader.failures.load(), 0);

    // Stop: the session goes, its encoders with it.
    EXPECT_TRUE(host->transport(*device, "stop").value("ok", false));
    EXPECT_TRUE(eventually(10s, [&] { return childrenNamed(host->pid(), "ffmpeg").empty(); }))
        << "an FFmpeg outlived the capture";
    Json gone = counters();
    EXPECT_FALSE(gone.value("active", true));
    EXPECT_EQ(gone["stats"].value("activeTranscoders", -1), 0);
  }
};

// What real Chromium recorded plays on gmediarender.
TEST_F(CapturePeer, ChromiumRecordingPlaysOnGmediarender) {
  const std::string recorded = chromiumRecording();
  ASSERT_GT(recorded.size(), 100000u);
  captureOn(env("PEER_GMEDIARENDER_FRIENDLY_NAME"), recorded, kChromiumSeconds);
}

TEST_F(CapturePeer, TabPlaysOnRygel) {
  const std::string rygel = env("PEER_RYGEL_FRIENDLY_NAME");
  if (rygel.empty()) GTEST_SKIP() << "rygel not started (PEER_RENDERER without rygel)";
  captureOn(rygel, recording(), kRecordingSeconds);
}

}  // namespace
}  // namespace marrowlight
