// The tab capture actions through the real host process: prepare, upload, activate once the "renderer"
// (this test, fetching the stream) connects, status, stop; a renderer that never connects; an encoder that
// fails. The renderer's control side is the fake renderer on 127.0.0.1, FFmpeg the real one.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "http/client.hpp"
#include "support/fake_renderer.hpp"
#include "support/ffmpeg_run.hpp"
#include "support/host_process.hpp"
#include "support/test_paths.hpp"

namespace marrowlight {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::Json;

// A short WebM recording (VP8 and Opus), as a browser's MediaRecorder makes.
std::string recording() {
  // The file is kept in the scratch directory and reused while it exists, so a change to the
  // FFmpeg arguments takes effect only after the old file is deleted.
  const fs::path file = fs::path(testing::scratchDir()) / "capture-host.webm";
  if (!fs::exists(file)) {
    // Both inputs are generated and last 4 seconds, so the video track is 120 frames at 30 per
    // second and no media sample has to be shipped with the tests.
    testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30:duration=4", "-f", "lavfi", "-i",
                        "sine=duration=4", "-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8",
                        "-b:v", "1M", "-c:a", "libopus", file.string()});
  }
  return testing::readFile(file);
}

// The renderer is declared before the host, so it is up before the host starts and outlives it on
// teardown. The host pointer can be null when the start fails; each test asserts it first because
// call() dereferences it.
struct Fixture {
  dlnatest::FakeRenderer renderer;
  std::unique_ptr<testing::Host> host = testing::Host::start();
  model::Device device() const {
    model::Device d = renderer.device();
    d.Name = "Fake TV";
    d.Address = "127.0.0.1";  // the stream address then faces loopback
    return d;
  }
  // Sends one native request and returns the whole reply, so callers pick "result" or "error"
  // themselves. The defaults, an empty capture ID and a zero timeout, suit the actions that need
  // neither.
  Json call(const std::string& action, const std::string& captureID = "", std::int64_t timeout = 0) {
    protocol::NativeRequest r;
    r.Action = action;
    r.Device = device();
    r.Media.Kind = "capture";
    r.Media.Title = "Tab";
    r.CaptureID = captureID;
    r.Timeout = timeout;
    return host->call(std::move(r));
  }
  static int post(const std::string& url, std::string body) {
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.body = std::move(body);
    req.headers.set("Content-Type", "video/webm");
    auto r = http::fetch(util::Context().withTimeout(30s), req);
    // Zero stands for no response at all, so a failed connection also fails the comparison with
    // 204.
    return r ? r->status : 0;
  }
};

TEST(CaptureHost, PrepareActivateStatusAndStop) {
  Fixture f;
  ASSERT_TRUE(f.host);
  Json prepared = f.call("capturePrepare")["result"];
  const std::string id = prepared.value("captureId", "");
  ASSERT_FALSE(id.empty()) << prepared.dump();
  EXPECT_EQ(prepared.value("device", ""), "Fake TV");
  EXPECT_TRUE(prepared.value("uploadUrl", "").ends_with("/capture-upload/" + id));
  EXPECT_TRUE(f.renderer.actions().empty()) << "prepare does not touch the renderer";
  Json status = f.call("captureStatus", id)["result"];
  EXPECT_TRUE(status.value("active", false));
  // The -1 default separates a missing counter from a real zero.
  EXPECT_EQ(status["stats"].value("uploadedBytes", -1), 0);

  const std::string webm = recording();
  ASSERT_EQ(Fixture::post(prepared["uploadUrl"], webm), 204);
  // The renderer connects a moment after it was told to play.
  std::atomic<std::int64_t> received{0};
  // Activation blocks until the stream has a reader, so the reader needs its own thread, started
  // before the activate call.
  std::thread renderer([&] {
    std::this_thread::sleep_for(300ms);
    http::Request req;
    req.url = prepared["streamUrl"];
    http::StreamHandler handler;
    handler.onData = [&](std::string_view d) -> util::Status {
      received += static_cast<std::int64_t>(d.size());
      // An error from the handler ends the download early, just past 600000 bytes, which leaves a
      // margin over the 500000 checked below.
      if (received > 600000) return util::fail("enough");
      return {};
    };
    http::Client client;
    (void)client.stream(util::Context().withTimeout(30s), req, handler);
  });
  Json wrong = f.call("captureActivate", "not-the-capture");
  EXPECT_EQ(wrong["error"].value("code", ""), "INVALID_CAPTURE");
  EXPECT_EQ(wrong["error"].value("message", ""), "浏览器采集会话已经失效");
  EXPECT_TRUE(f.renderer.actions().empty()) << "nothing is sent for another capture";

  // The padded ID must still match, and the reply must carry it without the spaces.
  Json active = f.call("captureActivate", " " + id + " ", 20000);
  // Join before the ASSERT below: a failed ASSERT returns from the test, and destroying a joinable
  // thread terminates the process. The thread also uses locals by reference.
  renderer.join();
  ASSERT_TRUE(active.value("ok", false)) << active.dump();
  EXPECT_TRUE(active["result"].value("receiverConnected", false));
  EXPECT_EQ(active["result"].value("captureId", ""), id);
  EXPECT_EQ(active["result"]["stats"].value("uploadedBytes", 0), static_cast<std::int64_t>(webm.size()));
  EXPECT_EQ(f.renderer.requestsFor("SetAVTransportURI").size(), 1u);
  EXPECT_GT(received.load(), 500000);

  // Stop ends the session: the counters are gone with it.
  protocol::NativeRequest stop;
  // Stop goes through the ordinary transport action with no capture ID, so the device alone leads
  // to the session. The request is built by hand because call() sets no Command.
  stop.Action = "transport";
  stop.Command = "stop";
  stop.Device = f.device();
  EXPECT_TRUE(f.host->call(stop).value("ok", false));
  Json after = f.call("captureStatus", id)["result"];
  // The default is true, so a reply without the field fails too.
  EXPECT_FALSE(after.value("active", true));
  EXPECT_EQ(after["stats"].value("transcoderStarts", -1), 0);
  Json none = f.call("captureStatus")["result"];
  EXPECT_EQ(none.value("captureId", "x"), "");
  EXPECT_FALSE(none.value("active", true));
}

TEST(CaptureHost, RendererThatNeverConnectsAndEncoderFailure) {
  Fixture f;
  ASSERT_TRUE(f.host);
  const std::string id = f.call("capturePrepare")["result"].value("captureId", "");
  ASSERT_FALSE(id.empty());
  const auto started = std::chrono::steady_clock::now();
  Json late = f.call("captureActivate", id, 1500);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(late["error"].value("code", ""), "CAPTURE_RECEIVER_TIMEOUT") << late.dump();
  EXPECT_EQ(late["error"].value("message", ""), "电视没有连接到 Marrowlight 视频流，请确认电视仍在线后重试");
  EXPECT_TRUE(late["error"]["details"].contains("uploadedBytes")) << "the details are the counters";
  // The lower bound shows that the requested 1500 ms was really waited out, the upper one that no
  // longer built-in timeout replaced it.
  EXPECT_GE(waited, 1500ms);
  EXPECT_LT(waited, 10s);
  EXPECT_EQ(f.renderer.requestsFor("Stop").size(), 1u) << "the renderer is stopped";
  // A timed-out capture cannot be retried: the same ID is now refused, and a new prepare is
  // needed.
  EXPECT_EQ(f.call("captureActivate", id, 1000)["error"].value("message", ""), "浏览器采集会话已经失效");

  // Bytes FFmpeg cannot read: the renderer's stream fails, and activation reports FFmpeg's words.
  Json prepared = f.call("capturePrepare")["result"];
  const std::string second = prepared.value("captureId", "");
  // The upload of 2097152 identical bytes is still answered with 204, since the content is judged
  // only when FFmpeg reads it.
  ASSERT_EQ(Fixture::post(prepared["uploadUrl"], std::string(2 << 20, '\x01')), 204);
  // This fetch finishes before activation is called, and its own result is ignored because the
  // failure is checked through the activation reply.
  http::Request get;
  get.url = prepared["streamUrl"];
  (void)http::fetch(util::Context().withTimeout(30s), get);
  Json failed = f.call("captureActivate", second, 20000);
  EXPECT_EQ(failed["error"].value("code", ""), "CAPTURE_TRANSCODER_FAILED") << failed.dump();
  const std::string message = failed["error"].value("message", "");
  EXPECT_TRUE(message.starts_with("视频兼容转换启动失败：")) << message;
  // A message longer than the prefix proves that some detail follows it.
  EXPECT_GT(message.size(), std::string("视频兼容转换启动失败：").size());
  EXPECT_EQ(failed["error"]["details"].value("transcoderFailure", 0), 1);
  // The count is cumulative for this renderer: one Stop from the timeout above and one from this
  // failure.
  EXPECT_EQ(f.renderer.requestsFor("Stop").size(), 2u);
  EXPECT_FALSE(f.call("captureStatus", second)["result"].value("active", true));
}

}  // namespace
}  // namespace marrowlight
