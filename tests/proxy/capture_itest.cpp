// Tab capture through the proxy with the real FFmpeg: sessions, the upload route as a browser uses it, the
// live encoding of a real WebM recording, seeks, failures and the statistics.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http/client.hpp"
#include "proxy/capture.hpp"
#include "proxy/server.hpp"
#include "proxy/subtitle.hpp"
#include "support/ffmpeg_run.hpp"
#include "support/loopback.hpp"
#include "support/recording_response.hpp"
#include "support/test_paths.hpp"

namespace marrowlight::proxy {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A recording like the browser's MediaRecorder makes: WebM, VP8 and Opus, `seconds` long.
std::string makeRecording(int seconds) {
  const fs::path file = fs::path(testing::scratchDir()) / fmt::format("capture-recording-{}.webm", seconds);
  if (!fs::exists(file)) {
    testing::runFFmpeg({"-f", "lavfi", "-i", fmt::format("testsrc=size=320x240:rate=30:duration={}", seconds),
                        "-f", "lavfi", "-i", fmt::format("sine=duration={}", seconds), "-c:v", "libvpx",
                        "-deadline", "realtime", "-cpu-used", "8", "-b:v", "1M", "-c:a", "libopus",
                        (file.string() + ".tmp.webm")});
    fs::rename(file.string() + ".tmp.webm", file);
  }
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
const std::string& recording() {
  static const std::string bytes = makeRecording(4);
  return bytes;
}

struct Fixture {
  std::unique_ptr<Server> server;
  bool withFFmpeg = true;
  std::atomic<int> clockShift{0};  // seconds the server's clock lags behind
  Fixture() {
    ::setenv("MARROWLIGHT_PORT", "0", 1);
    Server::Options o;
    o.bindAddress = "127.0.0.1";
    o.detectFFmpeg = [this] {
      auto path = withFFmpeg ? testing::ffmpegPath() : std::nullopt;
      return ffmpeg::Info{path.has_value(), path.value_or(""), "environment", ""};
    };
    o.now = [this] { return util::Clock::now() - std::chrono::seconds(clockShift.load()); };
    server = Server::New(o);
  }
  Stream capture(model::Media m = {}) {
    model::Device d;
    d.Address = "127.0.0.1";
    auto s = server->CreateCaptureSession(m, d);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : Stream{};
  }
  CaptureStats stats(const Stream& s) { return server->CaptureStats(s.Token).first; }
};

http::Response request(const std::string& method, const std::string& url, std::string body = "",
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  for (auto& [k, v] : headers) req.headers.set(k, v);
  auto r = http::fetch(util::Context().withTimeout(60s), req);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : http::Response{};
}

TEST(CaptureSession, CreationUploadsAndLimits) {
  Fixture f;
  f.withFFmpeg = false;
  model::Device d;
  auto refused = f.server->CreateCaptureSession({}, d);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "FFMPEG_REQUIRED");
  EXPECT_FALSE(f.server->listening()) << "no port is opened without FFmpeg";
  f.withFFmpeg = true;

  Stream s = f.capture();
  const std::string port = std::to_string(f.server->port());
  EXPECT_EQ(s.URL, "http://127.0.0.1:" + port + "/capture/" + s.Token);
  EXPECT_EQ(s.UploadURL, "http://127.0.0.1:" + port + "/capture-upload/" + s.Token);
  EXPECT_EQ(s.ContentType, "video/mp2t");
  EXPECT_EQ(s.Warning, "正在实时转换标签页画面；投屏会有几秒延迟。");

  auto preflight = request("OPTIONS", s.UploadURL, "",
                           {{"Origin", "https://page.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Methods"), "POST, OPTIONS");
  EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Headers"), "Content-Type");
  auto get = request("GET", s.UploadURL);
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "invalid capture upload\n");

  const std::string eightMiB(kMaxCaptureChunkBytes, 'x');
  auto tooLarge = request("POST", s.UploadURL, eightMiB + "y");
  EXPECT_EQ(tooLarge.status, 413);
  EXPECT_EQ(tooLarge.body, "capture chunk too large\n");
  EXPECT_EQ(f.stats(s).UploadedBytes, 0);
  // Without a renderer the buffer keeps everything, up to 64 MiB exactly; then uploads fail and the proxy
  // goes on serving.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(request("POST", s.UploadURL, eightMiB).status, 204) << i;
  auto full = request("POST", s.UploadURL, "z");
  EXPECT_EQ(full.status, 502);
  EXPECT_NE(full.body.find("标签页编码速度跟不上投屏速度"), std::string::npos) << full.body;
  CaptureStats st = f.stats(s);
  EXPECT_EQ(st.UploadedBytes, 64 << 20);
  EXPECT_EQ(st.BufferedBytes, 64 << 20);
  EXPECT_EQ(request("POST", s.UploadURL, "").status, 204) << "an empty chunk adds nothing";

  // A HEAD on a whole-tab capture is answered without FFmpeg.
  auto head = request("HEAD", s.URL);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.get("Accept-Ranges"), "none");
  EXPECT_EQ(f.stats(s).TranscoderStarts, 0);

  // Another session's token: the upload route says 405, the statistics are zero and absent.
  model::Media relay;
  relay.Kind = "progressive";
  relay.URL = "http://127.0.0.1:9/v.mp4";
  auto ordinary = f.server->CreateSession(relay, d);
  ASSERT_TRUE(ordinary);
  const std::string base = "http://127.0.0.1:" + port;
  EXPECT_EQ(request("POST", base + "/capture-upload/" + ordinary->Token, "x").status, 405);
  EXPECT_EQ(f.server->CaptureStats(ordinary->Token), std::make_pair(CaptureStats{}, false));
  auto wrong = request("GET", base + "/capture/" + ordinary->Token);
  EXPECT_EQ(wrong.status, 502);
  EXPECT_NE(wrong.body.find("标签页采集会话无效"), std::string::npos);

  // Uploads from another computer are refused, whatever the token.
  HttpRequest remote;
  remote.method = "POST";
  remote.remoteAddress = "192.168.1.20:50000";
  testing::RecordingResponse answer;
  auto session = f.server->findSession(s.Token);
  ASSERT_TRUE(serveCaptureUpload(answer, remote, *session));
  EXPECT_EQ(answer.status(), 403);

  f.server->RemoveSession(s.Token);
  auto gone = request("POST", s.UploadURL, "x");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "Marrowlight session expired\n");
}

// A real recording uploaded in chunks is encoded into an MPEG-TS stream that plays; the stream ends when
// the session closes, and a renderer's departure is not an encoder failure.
TEST(CaptureSession, RecordingBecomesALiveTransportStream) {
  const std::string& webm = recording();
  Fixture f;
  Stream s = f.capture();
  auto session = f.server->findSession(s.Token);
  for (std::size_t at = 0; at < webm.size(); at += 100000) {
    ASSERT_EQ(request("POST", s.UploadURL, webm.substr(at, 100000)).status, 204);
  }
  std::optional<http::Response> stream;
  std::thread renderer([&] { stream = request("GET", s.URL); });
  // FFmpeg may write its first output before it has taken the last chunk: wait for both.
  auto fedAndReady = [&] {
    CaptureStats st = session->Capture->stats();
    return st.OutputReady && st.ReadBytes == static_cast<std::int64_t>(webm.size());
  };
  for (int i = 0; i < 3000 && !fedAndReady(); ++i) std::this_thread::sleep_for(10ms);
  CaptureStats during = session->Capture->stats();
  EXPECT_TRUE(during.OutputReady);
  EXPECT_TRUE(during.ReceiverConnected);
  EXPECT_EQ(during.ActiveTranscoders, 1);
  EXPECT_EQ(during.ReadBytes, static_cast<std::int64_t>(webm.size()));
  // Closing the session ends the input; FFmpeg finishes what it has and the stream ends.
  f.server->RemoveSession(s.Token);
  renderer.join();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->status, 200);
  EXPECT_EQ(stream->headers.get("Content-Type"), "video/mp2t");
  EXPECT_EQ(stream->headers.get("Accept-Ranges"), "none");
  const fs::path out = fs::path(testing::scratchDir()) / "capture-out.ts";
  std::ofstream(out, std::ios::binary) << stream->body;
  EXPECT_TRUE(testing::probeStreams(out.string()).starts_with("video\naudio\n"));
  EXPECT_NEAR(testing::probeDuration(out.string()), 4, 0.6);
  CaptureStats after = session->Capture->stats();
  EXPECT_EQ(after.ActiveTranscoders, 0);
  EXPECT_EQ(after.TranscoderFailure, 0) << after.LastTranscoderErr;
  EXPECT_EQ(after.OutputBytes, static_cast<std::int64_t>(stream->body.size()));

  // A renderer that leaves mid-stream: FFmpeg is killed, no failure is counted.
  Stream again = f.capture();
  auto second = f.server->findSession(again.Token);
  ASSERT_EQ(request("POST", again.UploadURL, webm).status, 204);
  {
    http::Request req;
    req.url = again.URL;
    http::StreamHandler handler;
    std::int64_t got = 0;
    handler.onData = [&](std::string_view d) -> util::Status {
      got += static_cast<std::int64_t>(d.size());
      if (got > 600000) return util::fail("renderer leaves");
      return {};
    };
    http::Client client;
    (void)client.stream(util::Context().withTimeout(60s), req, handler);
  }
  for (int i = 0; i < 500 && second->Capture->stats().ActiveTranscoders > 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(second->Capture->stats().ActiveTranscoders, 0);
  EXPECT_EQ(second->Capture->stats().TranscoderFailure, 0);
  EXPECT_EQ(second->Capture->stats().ActiveReaders, 0);
}

// An FFmpeg that cannot start: 502 with the system's reason, counted as a failure with that text.
// A renderer that stops reading but keeps its connection open: removing the session still ends its stream
// after a short grace (FFmpeg killed, the connection closed), so a hung TV holds neither an encoder nor the
// buffer.
TEST(CaptureSession, RemovingTheSessionEndsAStalledStream) {
  Fixture f;
  Stream s = f.capture();
  auto session = f.server->findSession(s.Token);
  // A minute of stream (30 MB at the capture's rate): far more than the socket buffers hold.
  const std::string minute = makeRecording(60);
  for (std::size_t at = 0; at < minute.size(); at += kMaxCaptureChunkBytes) {
    ASSERT_EQ(request("POST", s.UploadURL, minute.substr(at, kMaxCaptureChunkBytes)).status, 204);
  }
  const int fd = testing::connectLoopback(f.server->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::sendAll(fd, "GET /capture/" + s.Token + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Stalled: the output stops growing once the socket buffers are full.
  std::int64_t before = -1;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(200ms);
    const std::int64_t now = session->Capture->stats().OutputBytes;
    if (now > 0 && now == before) break;
    before = now;
  }
  ASSERT_EQ(session->Capture->stats().ActiveTranscoders, 1);
  const CaptureStats stalled = session->Capture->stats();
  EXPECT_GT(stalled.BufferedBytes, 0) << "FFmpeg stopped reading: its output has nowhere to go";
  f.server->RemoveSession(s.Token);
  // It gets kSessionEndGrace to finish, which it cannot: then it is ended.
  const auto removed = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000 && session->Capture->stats().ActiveTranscoders > 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(std::chrono::steady_clock::now() - removed, kSessionEndGrace - 500ms);
  EXPECT_EQ(session->Capture->stats().ActiveTranscoders, 0);
  EXPECT_EQ(session->Capture->stats().ActiveReaders, 0);
  EXPECT_EQ(session->Capture->stats().TranscoderFailure, 0) << "a stream ended by its session is no failure";
  ::close(fd);
}

// Bytes FFmpeg cannot read: the run fails, counted with FFmpeg's own words on one line.
TEST(CaptureSession, EncoderFailureIsRecorded) {
  Fixture f;
  {
    Fixture broken;
    Stream s = broken.capture();
    auto session = broken.server->findSession(s.Token);
    ASSERT_EQ(request("POST", s.UploadURL, "x").status, 204);
    // Detection found a program that is gone by the time the renderer connects.
    const ffmpeg::Info missing{true, "/nonexistent/ffmpeg", "environment", ""};
    testing::RecordingResponse answer;
    HttpRequest get;
    get.method = "GET";
    ASSERT_FALSE(transcodeCapture(answer, get, *session, missing));
    const CaptureStats st = session->Capture->stats();
    EXPECT_EQ(st.TranscoderFailure, 1);
    EXPECT_EQ(st.TranscoderStarts, 0);
    EXPECT_NE(st.LastTranscoderErr.find("/nonexistent/ffmpeg"), std::string::npos) << st.LastTranscoderErr;
    EXPECT_EQ(st.ActiveReaders, 0) << "the reader is closed on the way out";
  }
  Stream s = f.capture();
  ASSERT_EQ(request("POST", s.UploadURL, std::string(300000, '\x01')).status, 204);
  auto session = f.server->findSession(s.Token);
  std::thread closer([&] {
    std::this_thread::sleep_for(500ms);
    (void)session->Capture->close();
  });
  auto r = request("GET", s.URL);
  closer.join();
  CaptureStats st = session->Capture->stats();
  EXPECT_EQ(st.TranscoderFailure, 1);
  EXPECT_EQ(st.ActiveTranscoders, 0);
  EXPECT_FALSE(st.LastTranscoderErr.empty());
  EXPECT_EQ(st.LastTranscoderErr.find('\n'), std::string::npos) << st.LastTranscoderErr;
  EXPECT_LE(st.LastTranscoderErr.size(), kMaxTranscoderErrorBytes);
}

// A video element of known length can seek: the HEAD announces the whole length, and a renderer's seek more
// than 10 seconds after the start is recorded for the host and restarts the buffer.
TEST(CaptureSession, VideoCaptureSeeks) {
  Fixture f;
  model::Media m;
  m.CaptureTarget = "video";
  m.Duration = 600;
  // The session's start lies ahead of the clock, so its quiet period lasts however slow this machine is.
  f.clockShift = -60;
  Stream s = f.capture(m);
  f.clockShift = 0;
  auto head = request("HEAD", s.URL);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.get("Content-Length"), "300000000");
  auto timed = request("HEAD", s.URL, "", {{"TimeSeekRange.dlna.org", "npt=0-"}});
  EXPECT_EQ(timed.headers.get("Timeseekrange.dlna.org"), "npt=0.000-600.000/600.000");

  // Within 10 seconds of the start the renderer's request is not a seek: its encoder reads both chunks.
  // Later it is: the buffer restarts, and the encoder gets the header (the first chunk) alone.
  auto upload = [&](const Stream& stream) {
    ASSERT_EQ(request("POST", stream.UploadURL, recording().substr(0, 1000)).status, 204);
    ASSERT_EQ(request("POST", stream.UploadURL, recording().substr(1000, 500)).status, 204);
  };
  upload(s);
  auto session = f.server->findSession(s.Token);
  auto seekGet = [&](const Stream& stream) {
    std::thread renderer([&] { request("GET", stream.URL, "", {{"TimeSeekRange.dlna.org", "npt=120-"}}); });
    for (int i = 0; i < 500 && f.server->findSession(stream.Token)->Capture->stats().TranscoderStarts == 0;
         ++i)
      std::this_thread::sleep_for(10ms);
    (void)f.server->findSession(stream.Token)->Capture->close();
    renderer.join();
  };
  seekGet(s);
  EXPECT_EQ(f.server->ConsumeRequestedSeek(s.Token), std::make_pair(false, 0.0));
  EXPECT_EQ(session->Capture->stats().ReadBytes, 1500);

  f.clockShift = 11;
  Stream late = f.capture(m);
  f.clockShift = 0;
  upload(late);
  seekGet(late);
  EXPECT_EQ(f.server->ConsumeRequestedSeek(late.Token), std::make_pair(true, 120.0));
  const CaptureStats restarted = f.server->findSession(late.Token)->Capture->stats();
  EXPECT_EQ(restarted.ReadBytes, 1000);
  EXPECT_EQ(restarted.UploadedBytes, 1500);
}

TEST(CaptureArgs, FixedEncoderAndShiftedSubtitles) {
  const auto plain = captureArgs("", 0);
  EXPECT_EQ(
      std::vector<std::string>(plain.begin(), plain.begin() + 13),
      (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-analyzeduration", "1000000",
                                "-probesize", "1048576", "-i", "pipe:0", "-map", "0:v:0", "-map", "0:a:0?"}));
  EXPECT_EQ(plain[13], "-c:v");
  EXPECT_EQ(plain.back(), "pipe:1");
  EXPECT_EQ(plain.size(), 72u);
  const auto subtitled = captureArgs("/tmp/s.srt", 42.5);
  ASSERT_EQ(subtitled.size(), 74u);
  EXPECT_EQ(subtitled[13], "-vf");
  EXPECT_EQ(subtitled[14], subtitleCaptureFilter("/tmp/s.srt", 42.5));
  EXPECT_NE(subtitled[14], subtitleCaptureFilter("/tmp/s.srt", 0));
}

}  // namespace
}  // namespace marrowlight::proxy
