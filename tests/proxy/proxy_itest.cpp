// The media proxy end to end on loopback: sessions, routing, the relay and HLS, against the test origin.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http/client.hpp"
#include "proxy/hls.hpp"
#include "proxy/relay.hpp"
#include "proxy/server.hpp"
#include "support/ffmpeg_run.hpp"
#include "support/loopback.hpp"
#include "support/test_origin.hpp"
#include "support/test_paths.hpp"
#include "util/base64.hpp"
#include "util/strings.hpp"

namespace marrowlight::proxy {
namespace {

using namespace std::chrono_literals;
using marrowlight::testing::Route;
using marrowlight::testing::TestOrigin;

model::Device loopbackDevice() {
  model::Device d;
  d.Address = "127.0.0.1";
  return d;
}

model::Media media(std::string kind, std::string url = "http://example.com/v.mp4") {
  model::Media m;
  m.Kind = std::move(kind);
  m.URL = std::move(url);
  return m;
}

// A server whose FFmpeg detection and clock are under the test's control. The callbacks capture
// this, so a Fixture has to stay where it was built. The server is declared last and therefore
// destroyed first, while the fields its callbacks read still exist.
struct Fixture {
  bool ffmpeg = true;
  util::Clock::time_point clock = util::Clock::now();
  std::unique_ptr<Server> server;
  // Port 0 lets the system pick a free port, so fixtures do not collide with each other or with a
  // running server. The variable belongs to the whole process, which is why the port test puts it
  // back to 0 at its end.
  explicit Fixture(util::Clock::duration stallTimeout = http::kStallTimeout) {
    ::setenv("MARROWLIGHT_PORT", "0", 1);
    Server::Options o;
    o.bindAddress = "127.0.0.1";
    o.stallTimeout = stallTimeout;
    // The flag is read when the callback runs, not when it is built, so a test can clear ffmpeg
    // after constructing the fixture.
    o.detectFFmpeg = [this] { return ffmpeg::Info{ffmpeg, ffmpeg ? "/x/ffmpeg" : "", "", ""}; };
    // Time stands still for sessions until a test moves the clock field, so hours of idleness can
    // be tested without waiting.
    o.now = [this] { return clock; };
    server = Server::New(o);
  }
  // A refused session is recorded as a failure but does not stop the test; the caller then gets an
  // empty Stream.
  Stream create(const model::Media& m) {
    auto s = server->CreateSession(m, loopbackDevice());
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : Stream{};
  }
  // Call this after a session has been created: the server starts listening with the first one it
  // accepts, and the port is settled then.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
};

// One request as a renderer would send it. An HTTP error status is an ordinary result here; a
// transfer that fails or breaks off fails the test. Redirects are not followed, so a test sees the
// proxy's own answer.
http::Response get(const std::string& url, util::HeaderSet headers = {}, std::string method = "GET") {
  http::Request r;
  r.method = std::move(method);
  r.url = url;
  r.headers = std::move(headers);
  // Set after the caller's headers, so it replaces any Accept-Encoding among them. The lengths and
  // bodies compared below are then those the proxy sent, with no compression in between.
  r.headers.set("Accept-Encoding", "identity");
  r.followRedirects = false;
  auto res = http::fetch(util::Context().withTimeout(20s), r);
  EXPECT_TRUE(res) << res.error().text();
  return res ? *res : http::Response{};
}

// The kind, the delivery mode and the presence of subtitles together choose the route. Direct
// delivery hands out the source's own URL and bypasses the proxy, but subtitles override it: they
// have to be drawn into the picture, so the same media goes to a transcoding route and its type
// becomes video/mp2t.
TEST(Sessions, ModesTable) {
  Fixture f;
  struct Case {
    std::string kind;
    std::string delivery;
    bool subtitles;
    std::string urlPart;
    std::string type;
    std::string warningStart;
  } cases[] = {
      {"progressive", "", false, "/stream/", "video/mp4", "正在通过本机转发视频"},
      {"progressive", "direct", false, "http://example.com/v.mp4", "video/mp4", ""},
      {"progressive", "direct", true, "/media-transcode/", "video/mp2t", "正在使用 FFmpeg 将字幕写入视频画面。"},
      {"hls", "", false, "/hls/", "application/vnd.apple.mpegurl", "正在通过本机转发 HLS 视频"},
      {"hls", "direct", false, "http://example.com/v.mp4", "application/vnd.apple.mpegurl", ""},
      {"hls", "direct", true, "/hls-transcode/", "video/mp2t", "正在使用 FFmpeg 将字幕写入 HLS 视频画面。"},
      {"hls-transcode", "", true, "/hls-transcode/", "video/mp2t", "正在使用 FFmpeg 处理标准 HLS 流"},
      {"split", "", false, "/transcode/", "video/mp2t", "正在使用 FFmpeg 实时合流"},
      {"segments", "", false, "/playlist.m3u8", "application/vnd.apple.mpegurl", ""},
      {"segments", "", true, "/segments-transcode/", "video/mp2t", "正在使用 FFmpeg 合并分段"},
  };
  for (const auto& c : cases) {
    model::Media m = media(c.kind);
    m.DeliveryMode = c.delivery;
    m.Duration = 12;
    // The mode and the text go together; a text without a valid mode is refused, as the validation
    // test shows. The text is one SRT cue covering the first second.
    if (c.subtitles) {
      m.SubtitleMode = "original";
      m.SubtitleText = "1\n00:00:00,000 --> 00:00:01,000\nhi\n";
    }
    // A split source is accepted only with both tracks present, and its main URL is not what gets
    // played.
    if (c.kind == "split") {
      m.Video = model::Track{.URL = "http://example.com/v"};
      m.Audio = model::Track{.URL = "http://example.com/a"};
    }
    if (c.kind == "segments") m.Segments = {model::Segment{.URL = "http://example.com/1.ts"}};
    Stream s = f.create(m);
    EXPECT_NE(s.URL.find(c.urlPart), std::string::npos) << c.kind << " " << s.URL;
    EXPECT_EQ(s.ContentType, c.type) << c.kind;
    EXPECT_TRUE(s.Warning.starts_with(c.warningStart)) << c.kind << ": " << s.Warning;
    EXPECT_EQ(s.Token.size(), 32u);
    EXPECT_EQ(s.Duration, 12);
    // These kinds use FFmpeg anyway, so their warning opens with the usual text and the subtitle
    // note is appended. For a progressive or plain HLS source the subtitles are the reason for
    // FFmpeg, and the warning opens with them instead.
    if ((c.kind == "hls-transcode" || c.kind == "split") && c.subtitles) {
      EXPECT_TRUE(s.Warning.ends_with(" 字幕将直接写入视频画面。")) << s.Warning;
    }
    auto session = f.server->findSession(s.Token);
    ASSERT_TRUE(session);
    if (c.kind == "segments") {
      // FFmpeg reads a segmented source through the server's own generated playlist on loopback.
      // The address is filled in even for the row that does not transcode.
      EXPECT_EQ(session->TranscodeInputURL,
                "http://127.0.0.1:" + std::to_string(f.server->port()) + "/segments/" + s.Token + "/playlist.m3u8");
    }
    if (c.subtitles) {
      // The path is copied out first because it is needed after the session has been removed.
      std::string path = session->subtitlePath();
      EXPECT_TRUE(std::filesystem::exists(path));
      f.server->RemoveSession(s.Token);
      EXPECT_FALSE(std::filesystem::exists(path)) << "the subtitle file goes with its session";
      // Removing a token a second time has to be harmless.
      f.server->RemoveSession(s.Token);
    }
  }
}

// FFmpeg is reported missing throughout, so these answers also show what is checked before it: a
// split source without tracks gets INVALID_MEDIA, not FFMPEG_REQUIRED.
TEST(Sessions, ValidationOrderAndFFmpeg) {
  Fixture f;
  f.ffmpeg = false;
  // Folds a result into "ok" or the code and message together, so one comparison covers both what
  // programs read and what users see.
  auto codeOf = [&](const model::Media& m) {
    auto s = f.server->CreateSession(m, loopbackDevice());
    return s ? std::string("ok") : s.error().code() + " " + s.error().text();
  };
  model::Media segs = media("segments");
  // 200 segments is the most a session accepts; the next push makes 201 and the same media is
  // refused.
  for (int i = 0; i < 200; ++i) segs.Segments.push_back({.URL = "http://e.com/" + std::to_string(i)});
  EXPECT_EQ(codeOf(segs), "ok");
  segs.Segments.push_back({.URL = "http://e.com/x"});
  EXPECT_EQ(codeOf(segs), "INVALID_MEDIA 视频分段信息无效");
  // Back to an acceptable count, with one bad address in the middle, so the error must come from
  // looking past the first segment.
  segs.Segments.resize(3);
  segs.Segments[1].URL = "ftp://e.com/1";
  EXPECT_EQ(codeOf(segs), "INVALID_URL 视频地址无效");
  // Kinds are compared exactly: "HLS" in capitals is as unknown as the empty string.
  EXPECT_EQ(codeOf(media("HLS")), "UNSUPPORTED_MEDIA 不支持的视频源类型");
  EXPECT_EQ(codeOf(media("capture")), "UNSUPPORTED_MEDIA 不支持的视频源类型");
  EXPECT_EQ(codeOf(media("")), "UNSUPPORTED_MEDIA 不支持的视频源类型");
  EXPECT_EQ(codeOf(media("progressive", "ftp://x/v.mp4")), "INVALID_URL 视频地址无效");
  EXPECT_EQ(codeOf(media("progressive", "http:///v.mp4")), "INVALID_URL 视频地址无效");
  EXPECT_EQ(codeOf(media("split")), "INVALID_MEDIA 音视频轨信息不完整");
  // This media has two faults, an ftp address and a subtitle text without a mode. The answer shows
  // which check runs first.
  model::Media sub = media("progressive", "ftp://x");
  sub.SubtitleText = "x";
  EXPECT_EQ(codeOf(sub), "INVALID_SUBTITLE 字幕模式无效") << "subtitles are checked first";

  // Without FFmpeg: a relay works, a split is refused before anything listens.
  Fixture g;
  // This needs a second server, because the first has been listening since it accepted the 200
  // segments.
  g.ffmpeg = false;
  model::Media split = media("split");
  split.Video = model::Track{.URL = "http://e.com/v"};
  split.Audio = model::Track{.URL = "http://e.com/a"};
  auto refused = g.server->CreateSession(split, loopbackDevice());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "FFMPEG_REQUIRED");
  EXPECT_FALSE(g.server->listening());
  EXPECT_TRUE(g.server->CreateSession(media("progressive"), loopbackDevice()));
  EXPECT_TRUE(g.server->listening());
}

TEST(Sessions, LocalAddressFacingTheRenderer) {
  EXPECT_EQ(localAddressFor("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(localAddressFor("localhost"), "127.0.0.1") << "host names are resolved";
  std::string fallback = localAddressFor("fe80::1");
  EXPECT_TRUE(fallback == "127.0.0.1" || !fallback.starts_with("127.")) << fallback;
}

TEST(Sessions, PortChoice) {
  struct Case {
    const char* env;
    // Text that is not a number, a negative number, one above 65535 and an empty value are all
    // ignored in favour of the default port. Zero is valid and asks the system for a port.
    bool expectDefault;
  } cases[] = {{"abc", true}, {"-5", true}, {"70000", true}, {"", true}, {"0", false}};
  for (const auto& c : cases) {
    ::setenv("MARROWLIGHT_PORT", c.env, 1);
    // The server goes out of scope at the end of each round and gives its port back, so the next
    // round can try for the default port again.
    auto server = Server::New();
    ASSERT_TRUE(server->Start());
    int port = server->port();
    // The default port may be taken on this machine; then the server falls back to one the system picks.
    if (c.expectDefault) {
      EXPECT_TRUE(port == kDefaultPort || port > 1024) << c.env;
    } else {
      EXPECT_NE(port, kDefaultPort);
    }
    ASSERT_TRUE(server->Start());
    EXPECT_EQ(server->port(), port) << "a second Start changes nothing";
  }
  // A taken port falls back to one the system picks, and stream URLs carry it.
  auto first = Server::New();
  ::setenv("MARROWLIGHT_PORT", "0", 1);
  // The first server holds a port picked by the system. Its number then goes into the variable, so
  // the second server asks for a port that is certainly taken.
  ASSERT_TRUE(first->Start());
  ::setenv("MARROWLIGHT_PORT", std::to_string(first->port()).c_str(), 1);
  auto second = Server::New();
  auto stream = second->CreateSession(media("progressive"), loopbackDevice());
  ASSERT_TRUE(stream);
  EXPECT_NE(second->port(), first->port());
  EXPECT_NE(stream->URL.find(":" + std::to_string(second->port()) + "/stream/"), std::string::npos);
  ::setenv("MARROWLIGHT_PORT", "0", 1);
}

TEST(Sessions, ExpiryCountsFromTheLastRequest) {
  Fixture f;
  Stream old = f.create(media("progressive"));
  Stream recent = f.create(media("progressive"));
  auto start = f.clock;
  // Both sessions were created at the start; from here their last requests differ by an hour,
  // which is what the later checks depend on.
  f.clock = start + 1h;
  get(f.base() + "/nothing/" + recent.Token);  // an unknown route still refreshes the session
  // The idle times are now 4 h 1 s and 3 h 1 s. One session must be gone and the other must
  // remain, which places the limit between them.
  f.clock = start + 4h + 1s;
  f.create(media("progressive"));
  EXPECT_FALSE(f.server->findSession(old.Token)) << "4 h 1 s after its last request";
  EXPECT_TRUE(f.server->findSession(recent.Token)) << "3 h 1 s after its last request";
  EXPECT_EQ(get(f.base() + "/stream/" + old.Token).body, "Marrowlight session expired\n");
}

// The session is looked up before the route is judged. A path with a second part that is no known
// token answers "expired" whatever its first part is, as the encoded dots show. With a valid
// token, an unknown route, or one that does not fit the media's kind such as /transcode/ for a
// progressive source, answers "not found".
TEST(Routing, NotFoundAnswers) {
  Fixture f;
  Stream s = f.create(media("progressive"));
  struct Case {
    std::string path;
    std::string body;
  } cases[] = {
      {"/", "404 page not found\n"},
      {"/stream", "404 page not found\n"},
      {"/stream/", "Marrowlight session expired\n"},
      {"/stream/never-issued", "Marrowlight session expired\n"},
      {"/nothing/" + s.Token, "404 page not found\n"},
      {"/transcode/" + s.Token, "404 page not found\n"},
      {"/%2e%2e/%2e%2e/etc/passwd", "Marrowlight session expired\n"},
      {"/stream/" + s.Token.substr(0, 31) + "%00", "Marrowlight session expired\n"},
  };
  // The last path replaces the token's final character with an encoded zero byte. The decoded text
  // is still 32 bytes long, so it must be compared in full and not as a C string.
  for (const auto& c : cases) {
    auto r = get(f.base() + c.path);
    EXPECT_EQ(r.status, 404) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.headers.get("Server"), "Marrowlight/0.2");
    EXPECT_EQ(r.headers.get("Transfermode.dlna.org"), "Streaming");
    EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
  }
}

// The source sees the renderer's Range and the page's permitted headers under the proxy's own
// User-Agent. On the way back only selected headers pass: the ETag does, X-Secret does not.
TEST(Relay, RangesHeadersAndStatuses) {
  TestOrigin origin;
  origin.route("/v.webm", Route{.body = std::string(5000, 'v'), .headers = {{"X-Secret", "no"}, {"ETag", "\"e1\""}},
                                .ranges = true});
  origin.route("/denied.mp4", Route{.status = 403, .contentType = "text/html", .body = "no"});
  Fixture f;
  model::Media m = media("progressive", origin.url("/v.webm"));
  m.Headers = std::map<std::string, std::string>{{"cookie", "sid=1"}, {"User-Agent", "page"}, {"X-Other", "x"}};
  Stream s = f.create(m);
  util::HeaderSet h;
  // An open range from byte 1000 of 5000 returns bytes 1000 to 4999, which is 4000 bytes.
  h.set("Range", "bytes=1000-");
  h.set("User-Agent", "TV/1.0");
  auto r = get(s.URL, h);
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.headers.get("Content-Range"), "bytes 1000-4999/5000");
  EXPECT_EQ(r.headers.get("Content-Type"), "video/webm") << "guessed from the URL";
  EXPECT_EQ(r.headers.get("Etag"), "\"e1\"");
  EXPECT_FALSE(r.headers.has("X-Secret"));
  EXPECT_EQ(r.headers.get("Contentfeatures.dlna.org"), kDirectContentFeatures);
  EXPECT_EQ(r.body.size(), 4000u);
  auto seen = origin.requestsFor("/v.webm").back();
  EXPECT_EQ(seen.headers.get("Range"), "bytes=1000-");
  EXPECT_EQ(seen.headers.get("Cookie"), "sid=1");
  EXPECT_TRUE(seen.headers.get("User-Agent").starts_with("Mozilla/5.0")) << "never the renderer's nor the page's";
  EXPECT_FALSE(seen.headers.has("X-Other"));

  // No Range is sent this time, so the status is 200 and the full length is reported. HEAD stays
  // HEAD towards the source, while POST is turned into GET and returns the whole body.
  auto head = get(s.URL, {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.get("Content-Length"), "5000");
  EXPECT_EQ(origin.requestsFor("/v.webm").back().method, "HEAD");
  auto post = get(s.URL, {}, "POST");
  EXPECT_EQ(origin.requestsFor("/v.webm").back().method, "GET");
  EXPECT_EQ(post.body.size(), 5000u);

  // An error answer keeps the source's status, body and type. A guess from the URL would have said
  // video/mp4 for this text.
  Stream denied = f.create(media("progressive", origin.url("/denied.mp4")));
  auto d = get(denied.URL);
  EXPECT_EQ(d.status, 403);
  EXPECT_EQ(d.body, "no");
  EXPECT_EQ(d.headers.get("Content-Type"), "text/html");

  // Nothing is expected to listen on port 1, so the connection is refused and no upstream status
  // exists to pass on; the proxy answers with its own 502.
  Stream dead = f.create(media("progressive", "http://127.0.0.1:1/v.mp4"));
  auto e = get(dead.URL);
  EXPECT_EQ(e.status, 502);
  EXPECT_TRUE(e.body.starts_with("Marrowlight proxy error: ")) << e.body;
}

TEST(Relay, CompressedAndTruncatedSources) {
  TestOrigin origin;
  std::string text(20000, 'z');
  origin.route("/zipped.ts", Route{.body = text, .gzip = true});
  // The source announces 100000 bytes and stops after 50000.
  origin.route("/cut.mp4", Route{.body = std::string(100000, 'c'), .truncateAfter = 50000});
  Fixture f;
  // A HEAD reports the source's own length: it is never asked compressed.
  auto head = get(f.create(media("progressive", origin.url("/zipped.ts"))).URL, {}, "HEAD");
  EXPECT_EQ(head.headers.get("Content-Length"), "20000");
  // A gzip answer reaches the renderer decoded, without the compressed length.
  auto zipped = get(f.create(media("progressive", origin.url("/zipped.ts"))).URL);
  EXPECT_EQ(zipped.status, 200);
  EXPECT_EQ(zipped.body, text);
  EXPECT_FALSE(zipped.headers.has("Content-Encoding"));
  EXPECT_EQ(zipped.headers.get("Content-Type"), "video/mp2t");
  // A source that breaks off: the status is out, so the renderer sees the body end early.
  http::Request r;
  // The client is called directly, because get() would record the broken transfer as a test
  // failure, and here the break is the expected result.
  r.url = f.create(media("progressive", origin.url("/cut.mp4"))).URL;
  auto cut = http::fetch(util::Context().withTimeout(20s), r);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is(util::ErrorKind::kUnexpectedEnd)) << cut.error().text();
}

// The source has 200 MiB to send at a limited rate and the renderer takes about 1 MiB, so the
// transfer is far from finished when the socket closes. The connection has to end because the
// renderer left, not because the body ran out.
TEST(Relay, ARendererLeavingMidBodyFreesTheUpstream) {
  TestOrigin origin;
  origin.route("/slow.mp4", Route{.generatedSize = 200u << 20, .rateLimit = 4u << 20});
  Fixture f;
  Stream s = f.create(media("progressive", origin.url("/slow.mp4")));
  // A raw socket is used so that the test can stop reading and close at a moment of its own
  // choosing.
  int fd = marrowlight::testing::connectLoopback(f.server->port());
  ASSERT_GE(fd, 0);
  std::string req = "GET /stream/" + s.Token + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  char buf[65536];
  std::size_t got = 0;
  // The count includes the response headers, which is close enough here. A result of 0 or less
  // means the proxy closed or failed too early.
  while (got < (1u << 20)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  // Without this check the wait below would also pass if the upstream transfer had already ended.
  ASSERT_EQ(origin.connectionsOpen(), 1);
  ::close(fd);
  EXPECT_TRUE(origin.waitForNoOpenConnections(5s)) << "the upstream transfer was not abandoned";
}

// A source relayed through the HTTP client (a chunked body) that sends 100 bytes and then nothing, keeping
// its connection open: after the session's stall limit the relay gives up, the renderer's response ends and
// the source's connection is closed. The renderer here would wait 25 s.
TEST(Relay, SilentSourceEndsTheRelay) {
  TestOrigin origin;
  origin.route("/silent.ts", Route{.generatedSize = 1u << 20, .chunked = true, .stallAfter = 100});
  Fixture f(1s);
  http::Request r;
  r.url = f.create(media("progressive", origin.url("/silent.ts"))).URL;
  const auto start = util::Clock::now();
  auto res = http::fetch(util::Context().withTimeout(25s), r);
  // The bound lies well above the 1 s stall limit and well below the client's own 25 s, so it
  // tells the relay giving up from the client giving up.
  EXPECT_LT(util::Clock::now() - start, 15s);
  // Both endings are accepted: a body that closes in order after the 100 bytes, or a broken
  // transfer. A deadline error would mean that the client's own timeout ended the wait.
  if (res) {
    EXPECT_EQ(res->body, marrowlight::testing::generatedBytes(0, 100));
  } else {
    EXPECT_FALSE(res.error().is(util::ErrorKind::kDeadlineExceeded)) << "the relay never ended";
  }
  EXPECT_TRUE(origin.waitForNoOpenConnections(10s)) << "the silent source's connection was left open";
}

// A renderer that stops reading for three times the stall limit (paused playback) holds the relay's upstream
// transfer back; that is not the source's silence, and the renderer gets every byte once it reads again. The
// body is larger than every socket buffer between the source and the renderer together, so the upstream
// transfer really waits.
TEST(Relay, ARendererThatStopsReadingIsNotAStalledSource) {
  TestOrigin origin;
  constexpr std::uint64_t kSize = 64u << 20;
  origin.route("/long.ts", Route{.generatedSize = kSize, .chunked = true});
  Fixture f(1s);
  http::Request r;
  r.url = f.create(media("progressive", origin.url("/long.ts"))).URL;
  std::uint64_t total = 0;
  int calls = 0;
  auto res =
      http::stream(util::Context().withTimeout(60s), r, {.onData = [&](std::string_view d) -> util::Status {
                     // Each piece is compared with the generated bytes at its own offset, so lost,
                     // repeated or reordered data is reported at the place where it starts.
                     if (d != marrowlight::testing::generatedBytes(total, d.size()))
                       return util::fail("bytes differ at " + std::to_string(total));
                     total += d.size();
                     // Sleeping inside the callback keeps the client from reading its socket,
                     // which is how the pause reaches the relay. It happens once, on the first
                     // piece, and lasts three times the 1 s limit.
                     if (++calls == 1) std::this_thread::sleep_for(3s);
                     return {};
                   }});
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(total, kSize) << "the relay ended early while the renderer did not read";
}

TEST(Relay, ManyConcurrentStreams) {
  TestOrigin origin;
  origin.route("/big.mp4", Route{.generatedSize = 3u << 20, .ranges = true});
  Fixture f;
  Stream s = f.create(media("progressive", origin.url("/big.mp4")));
  // Sized before the threads start: each one writes its own element, so the vector never
  // reallocates and no lock is needed.
  std::vector<std::string> hashes(20);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 20; ++i) {
      // The index is captured by value because the loop changes it while threads run. The threads
      // join when the inner block closes, so the hashes are complete before they are compared.
      threads.emplace_back([&, i] { hashes[i] = marrowlight::testing::sha256Hex(get(s.URL).body); });
    }
  }
  for (const auto& h : hashes) EXPECT_EQ(h, marrowlight::testing::generatedSha256(3u << 20));
}

// Takes the text between "?u=" and "&s=" and decodes it to the upstream address. The line must
// hold both marks and valid base64, since neither the searches nor the result are checked here.
std::string decodeRoute(const std::string& line) {
  auto u = line.find("?u=");
  auto amp = line.find("&s=");
  return *util::base64UrlDecode(line.substr(u + 3, amp - u - 3));
}

TEST(Hls, PlaylistRewriteAndSignedAddresses) {
  TestOrigin origin;
  std::string playlist =
      "#EXTM3U\r\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\",IV=0x1\r\n#EXT-X-MAP:uri=\"init.mp4\"\r\n"
      "#EXT-X-MEDIA:URI=\"\",X=1\r\n#EXTINF:6,\r\nseg1.ts\r\n  #EXTINF:4,\r\n\r\nhttps://cdn.example/abs.ts\r\n";
  origin.route("/video/index.m3u8", Route{.body = playlist});
  origin.route("/video/seg1.ts", Route{.body = "SEGMENT"});
  // Playlists of short tag lines filled to the limit and one byte beyond.
  auto filled = [](std::size_t size) {
    // Each full line is 100 bytes: #, 98 letters and a line feed. For 5242880 bytes, 8 go to the
    // header and 52428 lines follow, leaving 72 for the last one.
    std::string text = "#EXTM3U\n";
    while (text.size() + 100 <= size) text += "#" + std::string(98, 'c') + "\n";
    // At least two bytes must be left for the # and the line feed, or the subtraction wraps
    // around. The two sizes used here leave 72 and 73.
    text += "#" + std::string(size - text.size() - 2, 'c') + "\n";
    return text;
  };
  origin.route("/limit.m3u8", Route{.body = filled(5242880)});
  origin.route("/over.m3u8", Route{.body = filled(5242881)});
  origin.route("/gone.m3u8", Route{.status = 403, .body = "no"});
  Fixture f;
  Stream s = f.create(media("hls", origin.url("/video/index.m3u8")));
  auto r = get(s.URL);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-cache");
  std::vector<std::string> lines;
  for (auto l : util::split(r.body, '\n')) lines.emplace_back(l);
  // The tenth element is the empty text after the final line feed. CRLF line ends from the source
  // have become plain LF.
  ASSERT_EQ(lines.size(), 10u) << r.body;  // 9 lines, each ended by LF
  EXPECT_EQ(lines[0], "#EXTM3U");
  EXPECT_TRUE(lines[1].starts_with("#EXT-X-KEY:METHOD=AES-128,URI=\"/hls/" + s.Token + "/key.key?u="));
  EXPECT_TRUE(lines[1].ends_with("\",IV=0x1"));
  // The address inside the route is absolute, resolved against the playlist's own URL. The visible
  // file name is key.key, not the source's key.bin, and does not affect which address is fetched.
  EXPECT_EQ(decodeRoute(lines[1]), origin.url("/video/key.bin"));
  EXPECT_EQ(lines[2], "#EXT-X-MAP:uri=\"init.mp4\"") << "lower-case uri is not an attribute we rewrite";
  EXPECT_EQ(lines[3], "#EXT-X-MEDIA:URI=\"\",X=1");
  EXPECT_EQ(decodeRoute(lines[5]), origin.url("/video/seg1.ts"));
  EXPECT_TRUE(lines[5].starts_with("/hls/" + s.Token + "/seg1.ts?u=")) << lines[5];
  EXPECT_TRUE(lines[6].starts_with("/hls/")) << "white space before # makes an address line: " << lines[6];
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(decodeRoute(lines[8]), "https://cdn.example/abs.ts");
  EXPECT_EQ(lines[9], "");

  // The renderer follows a rewritten address through the proxy; the path without a file name, as the proxy
  // wrote it before, serves the same.
  auto seg = get(f.base() + lines[5]);
  EXPECT_EQ(seg.body, "SEGMENT");
  std::string bare = lines[5];
  // Removes the eight characters of "/seg1.ts" and leaves the query with its signature untouched.
  bare.erase(bare.find("/seg1.ts?"), 8);
  EXPECT_EQ(get(f.base() + bare).body, "SEGMENT") << bare;

  // Addresses the proxy did not issue are refused like invalid ones, before any upstream request.
  std::string forged = "/hls/" + s.Token + "?u=" + util::base64UrlEncode(origin.url("/video/seg1.ts"));
  std::string altered = lines[5];
  // Changing one bit of the signature's first character is enough to make it wrong while the
  // address stays readable.
  altered[altered.find("&s=") + 3] ^= 1;
  origin.clearRequests();
  // The encoded text is "!!", which lies outside the base64 alphabet. The signature is wrong as
  // well, so the message shows that decoding comes before the signature check.
  auto badBase64 = get(f.base() + "/hls/" + s.Token + "?u=%21%21&s=x");
  EXPECT_EQ(badBase64.status, 502);
  EXPECT_EQ(badBase64.body, "Marrowlight proxy error: illegal base64 data at input byte 0\n");
  // The file name is not covered by the signature, so changing it alone still serves the signed
  // address.
  std::string renamed = lines[5];
  renamed.replace(renamed.find("/seg1.ts?"), 8, "/other.ts");
  EXPECT_EQ(get(f.base() + renamed).body, "SEGMENT") << "the file name opens nothing by itself";
  // Cleared again because the renamed address did reach the origin; the check after the loop
  // expects no request at all.
  origin.clearRequests();
  // The four are an address without a signature, one with an altered signature, a path with no
  // address, and the unsigned one with a file name inserted. Offset 5 skips "/hls/", so the
  // insertion lands right after the token.
  for (const auto& path :
       {forged, altered, "/hls/" + s.Token, forged.replace(5 + s.Token.size(), 0, "/seg1.ts")}) {
    auto bad = get(f.base() + path);
    EXPECT_EQ(bad.status, 502) << path;
    EXPECT_EQ(bad.body, "Marrowlight proxy error: 视频地址无效\n") << path;
  }
  EXPECT_TRUE(origin.requests().empty());
  // Size limit and upstream errors.
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/limit.m3u8", 200, ""},
      {"/over.m3u8", 502, "Marrowlight proxy error: HLS playlist is too large\n"},
      {"/gone.m3u8", 502, "Marrowlight proxy error: HLS playlist returned HTTP 403\n"},
  };
  for (const auto& c : cases) {
    Stream p = f.create(media("hls", origin.url(c.path)));
    auto res = get(p.URL);
    EXPECT_EQ(res.status, c.status) << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body);
    }
    if (c.status == 200) {
      // The body holds only comment lines that already end in LF, so nothing is rewritten and the
      // size comes out unchanged.
      EXPECT_EQ(res.body.size(), 5242880u);
    }
  }
  // A signature of one session does not open another.
  Stream other = f.create(media("hls", origin.url("/video/index.m3u8")));
  std::string swapped = lines[5];
  // Puts the second session's token into an address signed for the first. Both sessions play the
  // same playlist, so the token is the only difference, and still the answer is 502.
  swapped.replace(5, s.Token.size(), other.Token);
  EXPECT_EQ(get(f.base() + swapped).status, 502);
}

// FFmpeg's HLS demuxer, as renderers embed it (Kodi, many TVs), plays what the proxy hands out with its own
// rules: every segment address must end in an extension it knows for the segment's format.
TEST(Hls, FFmpegPlaysTheRewrittenPlaylists) {
  const std::filesystem::path dir = std::filesystem::path(marrowlight::testing::scratchDir()) / "hls-names";
  std::filesystem::create_directories(dir);
  // Three seconds at 10 frames a second with a key frame every 10 frames lets the one-second HLS
  // cuts fall on key frames, which yields the three segments used below.
  marrowlight::testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=3", "-c:v",
                                   "libx264", "-preset", "ultrafast", "-g", "10", "-f", "hls", "-hls_time",
                                   "1", "-hls_playlist_type", "vod", "-hls_segment_filename",
                                   (dir / "s%d.ts").string(), (dir / "index.m3u8").string()});
  // A skip or a fatal failure inside the helper returns from the helper only, so the test has to
  // stop itself here.
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  std::vector<std::string> segments;
  for (int i = 0; std::filesystem::exists(dir / ("s" + std::to_string(i) + ".ts")); ++i) {
    segments.push_back(marrowlight::testing::readFile(dir / ("s" + std::to_string(i) + ".ts")));
  }
  // The lists below index segments 0 to 2 directly.
  ASSERT_GE(segments.size(), 3u);
  TestOrigin origin;
  // Segment names as sources write them: with a space, "|" and brackets, without any extension, and with
  // one FFmpeg would refuse.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"seg 0.ts", "/v/seg%200.ts"}, {"seg|1.ts", "/v/seg%7C1.ts"}, {"seg[2].ts", "/v/seg%5B2%5D.ts"}};
  // Each pair holds the name as written in the playlist and the path the origin should see. The
  // query of "chunk?n=0" plays no part in the route, and "../v/2" resolves back to /v/2.
  const std::vector<std::pair<std::string, std::string>> bare = {
      {"chunk?n=0", "/v/chunk"}, {"frame1.jpg", "/v/frame1.jpg"}, {"../v/2", "/v/2"}};
  // Besides building the text, this registers the segment routes, so it has to run before anything
  // is played. A second call with the same names sets up the same routes again.
  auto mediaList = [&](const std::vector<std::pair<std::string, std::string>>& list) {
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n";
    for (std::size_t i = 0; i < 3; ++i) {
      text += "#EXTINF:1.0,\n" + list[i].first + "\n";
      origin.route(list[i].second, Route{.contentType = "video/mp2t", .body = segments[i]});
    }
    return text + "#EXT-X-ENDLIST\n";
  };
  origin.route("/v/named.m3u8", Route{.body = mediaList(names)});
  origin.route("/v/bare", Route{.contentType = "application/vnd.apple.mpegurl", .body = mediaList(bare)});
  origin.route("/v/master.m3u8",
               Route{.body = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000\nlow list|a.m3u8\n"});
  // The variant was written as "low list|a.m3u8"; the proxy has to request it with the space as
  // %20 and the bar as %7C.
  origin.route("/v/low%20list%7Ca.m3u8", Route{.body = mediaList(names)});
  for (std::size_t i = 0; i < 3; ++i) {
    origin.route("/p/" + std::to_string(i), Route{.contentType = "video/mp2t", .body = segments[i]});
  }

  Fixture f;
  model::Media pieces = media("segments");
  for (std::size_t i = 0; i < 3; ++i)
    pieces.Segments.push_back({.URL = origin.url("/p/" + std::to_string(i)), .Duration = 1});
  model::Media bareList = media("hls", origin.url("/v/bare"));
  struct Case {
    std::string name;
    model::Media media;
    std::vector<std::string> served;
  } cases[] = {
      {"names with a space, | and brackets",
       media("hls", origin.url("/v/named.m3u8")),
       {"/v/seg%200.ts", "/v/seg%7C1.ts", "/v/seg%5B2%5D.ts"}},
      {"names without a usable extension", bareList, {"/v/chunk", "/v/frame1.jpg", "/v/2"}},
      {"a variant named with a space and |",
       media("hls", origin.url("/v/master.m3u8")),
       {"/v/low%20list%7Ca.m3u8", "/v/seg%200.ts", "/v/seg%5B2%5D.ts"}},
      {"a segment list", pieces, {"/p/0", "/p/1", "/p/2"}},
  };
  // Not const, because the duration is filled in on each case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.media.Duration = 3;
    // Requests from the case before would otherwise be counted: the named segments are played by
    // two of the cases.
    origin.clearRequests();
    Stream s = f.create(c.media);
    ASSERT_FALSE(s.URL.empty());
    // FFmpeg's own defaults: picky about extensions, as inside a renderer.
    EXPECT_EQ(marrowlight::testing::decodeErrors(s.URL), "") << s.URL;
    // Exactly one request per path shows that FFmpeg fetched it through the proxy and did not have
    // to retry.
    for (const auto& path : c.served) EXPECT_EQ(origin.requestsFor(path).size(), 1u) << path;
  }
}

TEST(Segments, GeneratedPlaylistAndIndexes) {
  TestOrigin origin;
  origin.route("/p0.ts", Route{.body = "P0"});
  Fixture f;
  model::Media m = media("segments");
  // Only p0.ts has a route. The other two appear in the playlist text but are never fetched here.
  // The three lengths cover an ordinary value, one just over a whole second, and an unknown one.
  m.Segments = {{.URL = origin.url("/p0.ts"), .Duration = 9.2}, {.URL = origin.url("/p1.ts"), .Duration = 12.0005},
                {.URL = origin.url("/p2.ts"), .Duration = 0}};
  Stream s = f.create(m);
  auto r = get(s.URL);
  // A length of 0 is written as 10.000, and 12.0005 is rounded to 12.001. The target is 12 all the
  // same: half a millisecond above a whole second does not raise it, while 12.002 in the next
  // check gives 13. The segment names are numbered by the proxy.
  EXPECT_EQ(r.body,
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:12\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXTINF:9.200,\n/segments/" +
                s.Token + "/0/p0.ts\n#EXTINF:12.001,\n/segments/" + s.Token +
                "/1/p1.ts\n#EXTINF:10.000,\n/segments/" + s.Token + "/2/p2.ts\n#EXT-X-ENDLIST\n");
  m.Segments[1].Duration = 12.002;
  EXPECT_NE(get(f.create(m).URL).body.find("TARGETDURATION:13\n"), std::string::npos);
  EXPECT_EQ(get(f.base() + "/segments/" + s.Token + "/0").body, "P0");
  EXPECT_EQ(get(f.base() + "/segments/" + s.Token + "/0/p0.ts").body, "P0");
  EXPECT_EQ(get(f.base() + "/segments/" + s.Token + "/0/any%20name.mp4").body, "P0")
      << "the name is not read";
  // With three segments the valid indexes are 0 to 2, so 3 is the first one out of range. A
  // negative, a non-numeric and an empty index get the same answer; leaving out the slash as well
  // is reported differently, as a missing path.
  for (std::string bad : {"/3", "/-1", "/x", "/"}) {
    auto e = get(f.base() + "/segments/" + s.Token + bad);
    EXPECT_EQ(e.status, 502) << bad;
    EXPECT_EQ(e.body, "Marrowlight proxy error: segment not found\n") << bad;
  }
  EXPECT_EQ(get(f.base() + "/segments/" + s.Token).body, "Marrowlight proxy error: missing segment path\n");
}

}  // namespace
}  // namespace marrowlight::proxy
