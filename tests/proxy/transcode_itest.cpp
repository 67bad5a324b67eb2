// Live FFmpeg streams through the proxy, with the real FFmpeg.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "http/client.hpp"
#include "model/content_features.hpp"
#include "platform/process.hpp"
#include "proxy/hls.hpp"
#include "proxy/seek.hpp"
#include "proxy/server.hpp"
#include "proxy/transcode.hpp"
#include "support/ffmpeg_run.hpp"
#include "support/loopback.hpp"
#include "support/test_origin.hpp"
#include "support/test_paths.hpp"
#include "util/strings.hpp"

namespace marrowlight::proxy {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using marrowlight::testing::Route;
using marrowlight::testing::TestOrigin;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sample media made once with the real FFmpeg: a video-only and an audio-only file and a few TS segments.
struct Samples {
  fs::path dir = fs::path(marrowlight::testing::scratchDir()) / "samples";
  Samples() {
    fs::create_directories(dir);
    run({"-f", "lavfi", "-i", "testsrc=duration=20:size=320x240:rate=25", "-c:v", "libx264", "-preset", "ultrafast",
         "-g", "25", (dir / "video.mp4").string()});
    run({"-f", "lavfi", "-i", "sine=duration=20", "-c:a", "aac", (dir / "audio.m4a").string()});
    run({"-f", "lavfi", "-i", "testsrc=duration=6:size=320x240:rate=25", "-f", "lavfi", "-i", "sine=duration=6",
         "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-f", "segment", "-segment_time", "2",
         (dir / "seg%d.ts").string()});
  }
  static void run(const std::vector<std::string>& args) { marrowlight::testing::runFFmpeg(args); }
};
const Samples& samples() {
  static Samples s;
  return s;
}

// The FFmpeg on the search path (the live routes' tests need one).
ffmpeg::Info realFFmpeg() {
  return ffmpeg::Info{true, testing::ffmpegPath().value_or("ffmpeg"), "environment", ""};
}

struct Fixture {
  std::unique_ptr<Server> server;
  ffmpeg::Info ffmpegInfo = realFFmpeg();
  explicit Fixture(util::Clock::duration stallTimeout = http::kStallTimeout) {
    ::setenv("MARROWLIGHT_PORT", "0", 1);
    Server::Options o;
    o.bindAddress = "127.0.0.1";
    o.stallTimeout = stallTimeout;
    o.detectFFmpeg = [this] { return ffmpegInfo; };
    server = Server::New(o);
  }
  Stream create(const model::Media& m) {
    model::Device d;
    d.Address = "127.0.0.1";
    auto s = server->CreateSession(m, d);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : Stream{};
  }
};

model::Media splitMedia(const TestOrigin& origin, double videoBitrate = 0, int codec = 7) {
  model::Media m;
  m.Kind = "split";
  m.Duration = 20;
  m.Video = model::Track{.URL = origin.url("/video.mp4"), .CodecID = codec, .Bitrate = videoBitrate};
  m.Audio = model::Track{.URL = origin.url("/audio.m4a")};
  return m;
}

// Children of this process whose executable is named `name` (the FFmpeg runs of the proxy).
std::vector<int> childrenNamed(const std::string& name) {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readFile(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = std::atoi(stat.c_str() + close + 4);
    std::string comm = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
    if (ppid == ::getpid() && comm == name) out.push_back(std::stoi(pid));
  }
  return out;
}

TEST(TranscodeArgs, EstimatesAndArgumentLists) {
  model::Media m;
  EXPECT_EQ(transcodeBitrate(m), 8960000);
  m.Video = model::Track{.Bitrate = 49000000};
  m.Audio = model::Track{.Bitrate = 1000000};
  EXPECT_EQ(transcodeBitrate(m), 40000000);
  m.Video->Bitrate = 900000;
  m.Audio->Bitrate = 100000;
  EXPECT_EQ(transcodeBitrate(m), 4000000);
  m.Video->Bitrate = 5000000;
  m.Audio->Bitrate = 128000;
  EXPECT_NEAR(transcodeBitrate(m), 5743360, 1e-6);
  EXPECT_EQ(estimatedStreamSize(transcodeBitrate(m), 600), 430752000);

  Session s;
  s.Media = m;
  s.Media.Video->URL = "http://v";
  s.Media.Audio->URL = "http://a";
  s.Media.Video->CodecID = 12;
  s.Headers.set("User-Agent", "UA");
  s.Headers.set("Cookie", "c=1");
  s.Headers.set("Authorization", "Basic x");
  s.Headers.set("Referer", "http://page/");
  s.loopbackBase = "http://127.0.0.1:5000";
  auto args = transcodeArgs(s, "", true, 120);
  // FFmpeg reads both tracks through the proxy on loopback; credentials never appear on its command line.
  const std::string block = "Referer: http://page/\r\nUser-Agent: UA\r\n";
  // clang-format off
  std::vector<std::string> expected = {
      "-hide_banner", "-loglevel", "error", "-ss", "120.000", "-rw_timeout", "60000000", "-headers", block, "-i",
      "http://127.0.0.1:5000" + hlsRoutePath(s, "http://v"), "-ss", "120.000", "-rw_timeout", "60000000",
      "-headers", block, "-i",
      "http://127.0.0.1:5000" + hlsRoutePath(s, "http://a"), "-map", "0:v:0", "-map", "1:a:0", "-c", "copy",
      "-bsf:v", "hevc_mp4toannexb,dump_extra=freq=keyframe", "-shortest", "-output_ts_offset", "120.000",
      "-muxdelay", "0", "-muxpreload", "0", "-muxrate", "5743360", "-mpegts_flags",
      "resend_headers+pat_pmt_at_frames+initial_discontinuity", "-pat_period", "0.05", "-sdt_period", "0.25",
      "-flush_packets", "1", "-f", "mpegts", "pipe:1"};
  // clang-format on
  EXPECT_EQ(args, expected);
  auto withSubs = transcodeArgs(s, "/tmp/x.srt", false, 0);
  EXPECT_EQ(std::count(withSubs.begin(), withSubs.end(), "-bsf:v"), 0);
  EXPECT_EQ(std::count(withSubs.begin(), withSubs.end(), "libx264"), 1);
  EXPECT_EQ(std::count(withSubs.begin(), withSubs.end(), "-ss"), 0);
  EXPECT_EQ(std::count(withSubs.begin(), withSubs.end(), "-output_ts_offset"), 0) << "a stream from 0 keeps its times";
  auto one = transcodeURLArgs(s, "", "http://in.m3u8", false, 0);
  EXPECT_EQ(std::vector<std::string>(one.begin(), one.begin() + 5),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-protocol_whitelist",
                                      "http,https,tcp,tls,crypto"}));
  EXPECT_EQ(std::vector<std::string>(one.begin() + 5, one.begin() + 11),
            (std::vector<std::string>{"-rw_timeout", "60000000", "-headers", block, "-i", "http://in.m3u8"}));
  EXPECT_EQ(one[11], "-map");
  EXPECT_EQ(one[12], "0:v:0?");
  // The session's stall limit is FFmpeg's; none gives no option at all.
  s.stallTimeout = 2500ms;
  auto shortLimit = transcodeURLArgs(s, "", "http://in.m3u8", false, 0);
  EXPECT_EQ(shortLimit[6], "2500000");
  s.stallTimeout = {};
  auto unlimited = transcodeArgs(s, "", false, 0);
  EXPECT_EQ(std::count(unlimited.begin(), unlimited.end(), "-rw_timeout"), 0);
}

TEST(TranscodeArgs, InitialBufferHoldsBackTheStart) {
  std::vector<std::size_t> writes;
  initialBufferWriter w([&](std::string_view d) { writes.push_back(d.size()); return util::Status{}; }, 10);
  ASSERT_TRUE(w.Write("1234"));
  ASSERT_TRUE(w.Write("5678"));
  EXPECT_TRUE(writes.empty());
  ASSERT_TRUE(w.Write("9ab"));
  ASSERT_TRUE(w.Write("c"));
  EXPECT_EQ(writes, (std::vector<std::size_t>{11, 1}));
  initialBufferWriter small([&](std::string_view d) { writes.push_back(d.size()); return util::Status{}; }, 10);
  ASSERT_TRUE(small.Write("xy"));
  ASSERT_TRUE(small.Flush());
  ASSERT_TRUE(small.Flush());
  EXPECT_EQ(writes.back(), 2u);
}

TEST(Transcode, SplitTracksBecomeOnePlayableTransportStream) {
  const auto& s = samples();
  TestOrigin origin;
  origin.route("/video.mp4", Route{.body = readFile(s.dir / "video.mp4"), .ranges = true});
  origin.route("/audio.m4a", Route{.body = readFile(s.dir / "audio.m4a"), .ranges = true});
  Fixture f;
  Stream stream = f.create(splitMedia(origin));
  http::Request req;
  req.url = stream.URL;
  req.headers.set("TimeSeekRange.dlna.org", "npt=5-");
  auto r = http::fetch(util::Context().withTimeout(60s), req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.get("Content-Type"), "video/mp2t");
  EXPECT_EQ(r->headers.get("Timeseekrange.dlna.org"), "npt=5.000-20.000/20.000");
  EXPECT_EQ(r->headers.get("Contentfeatures.dlna.org"), model::transcodedContentFeatures);
  ASSERT_GT(r->body.size(), 188u * 100);
  for (std::size_t i = 0; i < r->body.size(); i += 188) ASSERT_EQ(r->body[i], 0x47) << "TS sync at " << i;
  fs::path out = s.dir / "out.ts";
  std::ofstream(out, std::ios::binary) << r->body;
  platform::RunOptions probe;
  probe.process.program = platform::lookPath(platform::executableFileName("ffprobe")).value_or("ffprobe");
  probe.process.args = {"-v", "error", "-show_entries", "stream=codec_type:format=duration", "-of", "csv=p=0",
                        out.string()};
  auto p = platform::run(probe);
  ASSERT_TRUE(p && p->success());
  EXPECT_NE(p->out.find("video"), std::string::npos) << p->out;
  EXPECT_NE(p->out.find("audio"), std::string::npos) << p->out;
  double seconds = std::atof(p->out.substr(p->out.rfind('\n', p->out.size() - 2) + 1).c_str());
  EXPECT_NEAR(seconds, 15, 1.5) << "started 5 s into 20 s: " << p->out;
  EXPECT_TRUE(childrenNamed("ffmpeg").empty());
}

TEST(Transcode, HeadAnswersFromEstimatesWithoutFFmpeg) {
  TestOrigin origin;
  Fixture f;
  Stream stream = f.create(splitMedia(origin, 5000000));
  f.ffmpegInfo.Path = "/nonexistent/ffmpeg";  // would fail to start if anything tried
  http::Request req;
  req.method = "HEAD";
  req.url = stream.URL;
  auto r = http::fetch(util::Context().withTimeout(10s), req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.get("Content-Length"), std::to_string(estimatedStreamSize(5600000, 20)));
  f.ffmpegInfo.Available = false;
  req.method = "GET";
  auto missing = http::fetch(util::Context().withTimeout(10s), req);
  EXPECT_EQ(missing->status, 502);
  EXPECT_EQ(missing->body, "Marrowlight proxy error: FFmpeg 未安装\n");
}

TEST(Transcode, SegmentsAreReadBackThroughTheProxy) {
  const auto& s = samples();
  TestOrigin origin;
  model::Media m;
  m.Kind = "segments";
  m.SubtitleMode = "original";
  m.SubtitleText = "1\n00:00:00,000 --> 00:00:05,000\nHello\n";
  for (int i = 0; i < 3; ++i) {
    std::string name = "/seg" + std::to_string(i) + ".ts";
    origin.route(name, Route{.body = readFile(s.dir / ("seg" + std::to_string(i) + ".ts"))});
    m.Segments.push_back({.URL = origin.url(name), .Duration = 2});
  }
  Fixture f;
  Stream stream = f.create(m);
  ASSERT_NE(stream.URL.find("/segments-transcode/"), std::string::npos);
  http::Request req;
  req.url = stream.URL;
  auto r = http::fetch(util::Context().withTimeout(60s), req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_GT(r->body.size(), 188u * 50);
  EXPECT_EQ(origin.requestsFor("/seg2.ts").size(), 1u) << "FFmpeg read every segment through the proxy";
}

// A split stream from a slow source (FFmpeg keeps running long after anyone stops reading), requested over a
// raw connection; gives the socket once the headers arrived and FFmpeg runs, or -1.
int startSlowSplitStream(Fixture& f, TestOrigin& origin) {
  const auto& s = samples();
  origin.route("/video.mp4", Route{.body = readFile(s.dir / "video.mp4"), .ranges = true, .rateLimit = 64 << 10});
  origin.route("/audio.m4a", Route{.body = readFile(s.dir / "audio.m4a"), .ranges = true, .rateLimit = 64 << 10});
  Stream stream = f.create(splitMedia(origin));
  std::string path = stream.URL.substr(stream.URL.find('/', 8));
  int fd = marrowlight::testing::connectLoopback(f.server->port());
  if (fd < 0) return -1;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  char buf[4096];
  if (::recv(fd, buf, sizeof buf, 0) <= 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Transcode, RendererLeavingKillsFFmpeg) {
  TestOrigin origin;
  Fixture f;
  int fd = startSlowSplitStream(f, origin);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(childrenNamed("ffmpeg").size(), 1u);
  ::close(fd);
  auto start = std::chrono::steady_clock::now();
  while (!childrenNamed("ffmpeg").empty() && std::chrono::steady_clock::now() - start < 5s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(childrenNamed("ffmpeg").empty()) << "FFmpeg outlived the renderer's connection";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(Transcode, ClosingTheServerEndsFFmpeg) {
  TestOrigin origin;
  Fixture f;
  int fd = startSlowSplitStream(f, origin);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(childrenNamed("ffmpeg").size(), 1u);
  f.server->Close();
  // Close returns once every connection thread has ended: the FFmpeg of the stream is killed and reaped.
  EXPECT_TRUE(childrenNamed("ffmpeg").empty());
  ::close(fd);
}

// A source that goes silent part-way (its second and third segments send their head and 100 bytes, then
// nothing, keeping the connection open) ends the live stream: FFmpeg gives up each read after the session's
// stall limit, ends, and the renderer's response ends with what FFmpeg made of the first segment, instead of
// waiting forever. The renderer here would wait 50 s.
TEST(Transcode, SilentSourceEndsTheLiveStream) {
  const auto& s = samples();
  TestOrigin origin;
  // The playlist's connection is not kept for reuse, so that a connection still open at the end would be one
  // a silent segment holds.
  origin.route("/live.m3u8",
               Route{.contentType = "application/vnd.apple.mpegurl",
                     .body = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n"
                             "#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:2.0,\nseg0.ts\n#EXTINF:2.0,\nseg1.ts\n"
                             "#EXTINF:2.0,\nseg2.ts\n#EXT-X-ENDLIST\n",
                     .headers = {{"Connection", "close"}}});
  for (int i = 0; i < 3; ++i) {
    std::string name = "seg" + std::to_string(i) + ".ts";
    Route segment{.contentType = "video/mp2t", .body = readFile(s.dir / name)};
    if (i > 0) segment.stallAfter = 100;
    origin.route("/" + name, segment);
  }
  Fixture f(1s);
  model::Media m;
  m.Kind = "hls-transcode";
  m.URL = origin.url("/live.m3u8");
  m.Duration = 6;
  Stream stream = f.create(m);
  ASSERT_NE(stream.URL.find("/hls-transcode/"), std::string::npos) << stream.URL;
  http::Request req;
  req.url = stream.URL;
  const auto start = std::chrono::steady_clock::now();
  auto r = http::fetch(util::Context().withTimeout(50s), req);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_LT(took, 40s);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.get("Content-Type"), "video/mp2t");
  ASSERT_GT(r->body.size(), 188u * 50) << "the first segment did not come through";
  for (std::size_t i = 0; i < r->body.size(); i += 188) ASSERT_EQ(r->body[i], 0x47) << "TS sync at " << i;
  EXPECT_GE(origin.requestsFor("/seg1.ts").size(), 1u) << "FFmpeg never reached the silent segment";
  // FFmpeg has ended, and with it every connection to the source.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !childrenNamed("ffmpeg").empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(childrenNamed("ffmpeg").empty());
  EXPECT_TRUE(origin.waitForNoOpenConnections(10s)) << "a silent segment's connection was left open";
}

// What ffprobe says of a URL or file with `args` before it (csv output, no header); "" when it fails.
std::string probe(const std::vector<std::string>& args, const std::string& input) {
  platform::RunOptions o;
  o.process.program = platform::lookPath(platform::executableFileName("ffprobe")).value_or("ffprobe");
  o.process.args = {"-v", "error"};
  o.process.args.insert(o.process.args.end(), args.begin(), args.end());
  o.process.args.insert(o.process.args.end(), {"-of", "csv=p=0", input});
  o.timeout = 60s;
  auto r = platform::run(o);
  return r && r->success() ? std::string(util::trimSpace(r->out)) : "";
}

// A live stream's body is exactly as long as its header says, whether FFmpeg makes more than the estimate
// (cut), less (padded with null packets, which keep it valid MPEG-TS) or a byte range of it is asked for.
TEST(Transcode, LiveBodyHasItsAnnouncedLength) {
  constexpr std::size_t kPacket = 188;
  const auto& s = samples();
  TestOrigin origin;
  origin.route("/video.mp4", Route{.body = readFile(s.dir / "video.mp4"), .ranges = true});
  origin.route("/audio.m4a", Route{.body = readFile(s.dir / "audio.m4a"), .ranges = true});
  struct Case {
    const char* name;
    double duration;  // the page's duration; the tracks last 20 s
    std::string range;
    int status;
    bool padded;  // the body ends in null packets
  };
  const std::vector<Case> cases = {
      {"whole stream", 20, "", 200, false},
      {"estimate too long: padded", 30, "", 200, true},
      {"estimate too short: cut", 6, "", 200, false},
      {"byte range", 20, "bytes=6000000-", 206, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    model::Media m = splitMedia(origin);
    m.Duration = c.duration;
    Stream stream = f.create(m);
    const std::int64_t size = estimatedStreamSize(transcodeBitrate(m), c.duration);
    http::Request req;
    req.url = stream.URL;
    if (!c.range.empty()) req.headers.set("Range", c.range);
    auto r = http::fetch(util::Context().withTimeout(60s), req);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    const std::int64_t expected = c.range.empty() ? size : size - 6000000;
    EXPECT_EQ(r->headers.get("Content-Length"), std::to_string(expected));
    ASSERT_EQ(static_cast<std::int64_t>(r->body.size()), expected);
    for (std::size_t i = 0; i < r->body.size(); i += kPacket) {
      ASSERT_EQ(r->body[i], 0x47) << "TS sync at " << i;
    }
    // The null packets (PID 0x1FFF) at the end: FFmpeg's own stuffing is short; padding fills the 10 s that
    // the estimate has beyond the tracks.
    std::size_t trailing = 0;
    for (std::size_t at = (r->body.size() / kPacket) * kPacket; at >= kPacket; at -= kPacket) {
      const std::size_t p = at - kPacket;
      const int pid = ((static_cast<unsigned char>(r->body[p + 1]) & 0x1F) << 8) | static_cast<unsigned char>(r->body[p + 2]);
      if (pid != 0x1FFF) break;
      trailing += kPacket;
    }
    const double trailingSeconds = static_cast<double>(trailing) * 8 / transcodeBitrate(m);
    if (c.padded) {
      EXPECT_GT(trailingSeconds, 8) << trailing << " bytes of null packets at the end";
    } else {
      EXPECT_LT(trailingSeconds, 2) << trailing << " bytes of null packets at the end";
    }
    if (c.padded) {
      fs::path out = s.dir / "padded.ts";
      std::ofstream(out, std::ios::binary) << r->body;
      EXPECT_EQ(testing::decodeErrors(out.string()), "");
      EXPECT_NEAR(testing::probeDuration(out.string()), 20, 1.5);
    }
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !childrenNamed("ffmpeg").empty() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(childrenNamed("ffmpeg").empty());
  }
}

// A player that seeks by searching timestamps over byte ranges (ffprobe here; Kodi and mpv go the same way
// through FFmpeg) finds the duration and any position of a live stream, and a restarted stream's timestamps
// carry its start.
TEST(Transcode, PlayersSeekInLiveStreamsByTimestamps) {
  const auto& s = samples();
  TestOrigin origin;
  origin.route("/video.mp4", Route{.body = readFile(s.dir / "video.mp4"), .ranges = true});
  origin.route("/audio.m4a", Route{.body = readFile(s.dir / "audio.m4a"), .ranges = true});
  Fixture f;
  Stream stream = f.create(splitMedia(origin));
  const std::string duration = probe({"-show_entries", "format=duration"}, stream.URL);
  EXPECT_NEAR(std::atof(duration.c_str()), 20, 1.5) << duration;
  // The first video packet at or after 12 s, as a player's seek finds it.
  const std::string seeked =
      probe({"-select_streams", "v", "-read_intervals", "12%+#1", "-show_entries", "packet=pts_time"}, stream.URL);
  EXPECT_NEAR(std::atof(seeked.c_str()), 12, 1.5) << seeked;
  // The stream the host restarts at 8 s begins with the timestamps of 8 s.
  const std::string restarted = probe({"-show_entries", "format=start_time"}, stream.URL + "?marrowlightStart=8");
  EXPECT_NEAR(std::atof(restarted.c_str()), 8, 1) << restarted;
}

TEST(Transcode, ShortOutputArrivesInOnePiece) {
  // A stand-in FFmpeg that writes 100 KiB and ends.
  fs::path fake = fs::path(marrowlight::testing::scratchDir()) / "short-ffmpeg";
  std::ofstream(fake) << "#!/bin/sh\nhead -c 102400 /dev/zero\n";
  ::chmod(fake.c_str(), 0755);
  TestOrigin origin;
  Fixture f;
  f.ffmpegInfo.Path = fake.string();
  model::Media m = splitMedia(origin);
  m.Duration = 0;  // no length to pad to: the body is what FFmpeg wrote
  Stream stream = f.create(m);
  std::vector<std::size_t> pieces;
  http::StreamHandler h;
  h.onData = [&](std::string_view d) {
    pieces.push_back(d.size());
    return util::Status{};
  };
  http::Request req;
  req.url = stream.URL;
  auto r = http::stream(util::Context().withTimeout(10s), req, h);
  ASSERT_TRUE(r);
  std::size_t total = 0;
  for (auto p : pieces) total += p;
  EXPECT_EQ(total, 102400u);
}

}  // namespace
}  // namespace marrowlight::proxy
