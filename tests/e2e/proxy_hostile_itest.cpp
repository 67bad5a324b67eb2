// The media proxy of a real marrowlight host under hostile network input: over-long headers, ambiguous
// framing, connection floods at the descriptor limit, descriptor leaks. The host is the real executable,
// started with a cast to a fake renderer; every HTTP case goes through raw sockets on loopback.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/url/parse.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

#include "cli/host_client.hpp"
#include "model/device.hpp"
#include "model/media.hpp"
#include "support/fake_renderer.hpp"
#include "support/ffmpeg_run.hpp"
#include "support/loopback.hpp"
#include "support/test_origin.hpp"
#include "support/test_paths.hpp"
#include "util/json.hpp"

namespace marrowlight {
namespace {

using namespace std::chrono_literals;
using testing::Route;
using testing::TestOrigin;

// A raw connection to the proxy.
class Raw {
 public:
  explicit Raw(int port) : fd_(testing::connectLoopback(port)) {
    timeval tv{5, 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool send(std::string_view data) { return testing::sendAll(fd_, data); }
  // Everything until the peer closes (or the receive timeout passes); `closed` tells which.
  std::string readAll(bool* closed = nullptr) {
    std::string out;
    char b[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) {
        if (closed) *closed = n == 0 || errno == ECONNRESET;
        return out;
      }
      out.append(b, static_cast<std::size_t>(n));
    }
  }
  // At least `n` bytes (fewer when the peer closes or the timeout passes).
  std::string read(std::size_t n) {
    std::string out;
    char b[65536];
    while (out.size() < n) {
      ssize_t got = ::recv(fd_, b, std::min(sizeof b, n - out.size()), 0);
      if (got <= 0) break;
      out.append(b, static_cast<std::size_t>(got));
    }
    return out;
  }

 private:
  int fd_;
};

// The bodies of a chunked or length-delimited answer are not needed here: only the head.
std::string headOf(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n\r\n") + 2);
}

bool hasControlCharacters(std::string_view head) {
  for (std::size_t i = 0; i < head.size(); ++i) {
    auto c = static_cast<unsigned char>(head[i]);
    bool lineEnd = (c == '\r' && i + 1 < head.size() && head[i + 1] == '\n') ||
                   (c == '\n' && i > 0 && head[i - 1] == '\r');
    if (((c < 0x20 && c != '\t') || c == 0x7f) && !lineEnd) return true;
  }
  return false;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t countOf(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::size_t threadsOf(long pid) {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"),
                    std::filesystem::directory_iterator{}));
}

int openDescriptors(long pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

// User plus system CPU seconds the process has used.
double cpuSeconds(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A real host with one relayed cast of a large file, served by the test origin.
class HostileProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("MARROWLIGHT_PORT", "0", 1);
    origin_.route("/video.mp4",
                  Route{.contentType = "video/mp4", .generatedSize = 256u << 20, .ranges = true});
    auto client = cli::HostClient::start(testing::hostBinary());
    ASSERT_TRUE(client) << client.error().text();
    host_.emplace(std::move(*client));
    model::Media media;
    media.Kind = "progressive";
    media.URL = origin_.url("/video.mp4");
    media.Title = "Video";
    auto answer = cast(media);
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    streamUrl_ = answer["result"]["streamUrl"];
    auto url = boost::urls::parse_uri(streamUrl_);
    ASSERT_TRUE(url) << streamUrl_;
    port_ = url->port_number();
    streamPath_ = std::string(url->encoded_path());
  }
  void TearDown() override {
    if (host_) (void)host_->finish();
  }

  util::Json exchange(const util::Json& request) {
    auto answer = host_->exchange(request.dump());
    if (!answer) return util::Json{{"transport", answer.error().text()}};
    return util::Json::parse(*answer);
  }
  util::Json cast(const model::Media& media) {
    model::Device device = renderer_.device();
    device.Name = "Fake TV";
    device.Address = "127.0.0.1";
    return exchange({{"requestId", "cast"},
                     {"action", "cast"},
                     {"device", model::toJson(device)},
                     {"media", model::toJson(media)}});
  }
  // The path and query of the stream address a cast answered.
  static std::string streamTarget(const util::Json& answer) {
    std::string url = answer["result"]["streamUrl"];
    auto parsed = boost::urls::parse_uri(url);
    return parsed ? std::string(parsed->encoded_target()) : "";
  }
  bool hostAnswers() { return exchange({{"requestId", "p"}, {"action", "ping"}}).contains("result"); }
  // A plain GET of the stream on a fresh connection: the first bytes of the answer.
  std::string getStream(std::size_t bytes = 1024) {
    Raw c(port_);
    if (!c.ok()) return "";
    c.send("GET " + streamPath_ + " HTTP/1.1\r\nHost: tv\r\nRange: bytes=0-" + std::to_string(bytes - 1) +
           "\r\n\r\n");
    return c.read(bytes);
  }
  long pid() const { return host_->pid(); }

  TestOrigin origin_;
  dlnatest::FakeRenderer renderer_;
  std::optional<cli::HostClient> host_;
  std::string streamUrl_;
  std::string streamPath_;
  int port_ = 0;
};

TEST_F(HostileProxy, OverLongHeadersGet431AndTheHostLives) {
  const std::string big(65534, 'a');
  const std::vector<std::string> requests = {
      "GET " + streamPath_ + " HTTP/1.1\r\nHost: tv\r\nX-Long: " + big + "\r\n\r\n",
      "GET " + streamPath_ + " HTTP/1.1\r\nHost: tv\r\n" + big + ": 1\r\n\r\n",
      "GET " + streamPath_ + " HTTP/1.1\r\nHost: tv\r\nCookie: " + std::string(70000, 'c') + "\r\n\r\n",
      "GET /" + std::string(100000, 'p') + " HTTP/1.1\r\nHost: tv\r\n\r\n",
  };
  for (const auto& request : requests) {
    Raw c(port_);
    ASSERT_TRUE(c.ok());
    c.send(request);
    bool closed = false;
    std::string answer = c.readAll(&closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 431") || answer.starts_with("HTTP/1.1 400"))
        << answer.substr(0, 80);
    EXPECT_TRUE(closed);
  }
  EXPECT_TRUE(hostAnswers());
  EXPECT_TRUE(getStream().starts_with("HTTP/1.1 206")) << "the proxy still serves";
}

// Framing that two parties could read differently is refused, and nothing after it is taken for a request.
TEST_F(HostileProxy, AmbiguousFramingGets400AndCloses) {
  const std::string smuggled = "GET " + streamPath_ + " HTTP/1.1\r\nHost: tv\r\n\r\n";
  const std::string chunk = "0\r\n\r\n";
  struct Case {
    std::string head;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"Transfer-Encoding: chunked, identity\r\n", smuggled},
      {"Transfer-Encoding: xchunked\r\n", smuggled},
      {"Transfer-Encoding: identity\r\n", smuggled},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunk + smuggled},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunk + smuggled},
      {"Content-Length:\r\n 5\r\n", "hello" + smuggled},
      {"Content-Length: 5\r\n\t\r\n", "hello" + smuggled},
  };
  for (const auto& c : cases) {
    Raw conn(port_);
    conn.send("POST " + streamPath_ + " HTTP/1.1\r\nHost: tv\r\n" + c.head + "\r\n" + c.body);
    bool closed = false;
    std::string answer = conn.readAll(&closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << c.head << answer.substr(0, 80);
    EXPECT_EQ(countOf(answer, "HTTP/1.1 "), 1u) << c.head << ": the body was served as a request";
    EXPECT_TRUE(closed) << c.head;
  }
  for (const std::string hosts : {"", "Host: tv\r\nHost: evil\r\n"}) {
    Raw conn(port_);
    conn.send("GET " + streamPath_ + " HTTP/1.1\r\n" + hosts + "\r\n");
    bool closed = false;
    std::string answer = conn.readAll(&closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << hosts << answer.substr(0, 80);
    EXPECT_TRUE(closed);
  }
  // HTTP/1.0 with Transfer-Encoding is answered, and nothing after it is read as a request.
  Raw oldChunked(port_);
  oldChunked.send(
      "POST /nothing/here HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk +
      smuggled);
  bool oldClosed = false;
  std::string oldAnswer = oldChunked.readAll(&oldClosed);
  EXPECT_TRUE(oldAnswer.starts_with("HTTP/1.1 404")) << oldAnswer.substr(0, 80);
  EXPECT_NE(headOf(oldAnswer).find("\r\nConnection: close\r\n"), std::string::npos) << headOf(oldAnswer);
  EXPECT_EQ(countOf(oldAnswer, "HTTP/1.1 "), 1u) << "a request after HTTP/1.0 chunked was served";
  EXPECT_TRUE(oldClosed);
  // What stays allowed: "chunked" in any case, HTTP/1.0 without Host, and an empty line before a request.
  Raw chunked(port_);
  chunked.send("POST /nothing/here HTTP/1.1\r\nHost: tv\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n");
  EXPECT_TRUE(chunked.read(12).starts_with("HTTP/1.1 404"));
  Raw old(port_);
  old.send("GET " + streamPath_ + " HTTP/1.0\r\nRange: bytes=0-9\r\n\r\n");
  EXPECT_TRUE(old.read(12).starts_with("HTTP/1.1 206"));
  Raw emptyLine(port_);
  emptyLine.send("\r\nGET " + streamPath_ + " HTTP/1.1\r\nHost: tv\r\nRange: bytes=0-9\r\n\r\n");
  EXPECT_TRUE(emptyLine.read(12).starts_with("HTTP/1.1 206"));
}

// The whole connection cap taken by requests that announce a body and then send nothing: each is answered
// and let go, so the host's threads stay bounded, the renderer's stream keeps flowing and a new renderer
// request is served while every flooding client still holds its end open. (Loopback: the server treats every
// peer address alike, so a flood from another host takes the same path.)
TEST_F(HostileProxy, ABodyNeverSentHoldsNoHandler) {
  rlimit mine{};
  ::getrlimit(RLIMIT_NOFILE, &mine);
  mine.rlim_cur = std::max<rlim_t>(mine.rlim_cur, std::min<rlim_t>(mine.rlim_max, 4096));
  ::setrlimit(RLIMIT_NOFILE, &mine);

  Raw renderer(port_);
  renderer.send("GET " + streamPath_ + " HTTP/1.1\r\nHost: tv\r\n\r\n");
  ASSERT_TRUE(renderer.read(4096).starts_with("HTTP/1.1 200"));
  const std::size_t baseline = threadsOf(pid());

  constexpr int kFlood = 512;  // the proxy's connection cap
  std::vector<std::unique_ptr<Raw>> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<Raw>(port_));
    ASSERT_TRUE(flood.back()->ok());
    flood.back()->send("GET / HTTP/1.1\r\nHost: tv\r\nTransfer-Encoding: chunked\r\n\r\n");
  }
  int answered = 0;
  for (auto& f : flood) answered += f->read(12) == "HTTP/1.1 404" ? 1 : 0;
  EXPECT_EQ(answered, kFlood);
  std::size_t threads = threadsOf(pid());
  for (int i = 0; i < 200 && threads > baseline + 4; ++i) {
    std::this_thread::sleep_for(50ms);
    threads = threadsOf(pid());
  }
  ASSERT_LE(threads, baseline + 4) << "handler threads held by requests whose body never comes";
  EXPECT_TRUE(getStream().starts_with("HTTP/1.1 206"))
      << "a renderer request was not served during the flood";
  EXPECT_EQ(renderer.read(1 << 20).size(), 1u << 20) << "the renderer's stream stalled during the flood";
  int closed = 0;
  for (auto& f : flood) {
    bool byPeer = false;
    f->readAll(&byPeer);
    closed += byPeer ? 1 : 0;
  }
  EXPECT_EQ(closed, kFlood) << "connections kept for requests whose body never comes";
  EXPECT_TRUE(hostAnswers());
}

// A flood at the descriptor limit neither ends the host nor makes it spin, the renderer's stream keeps
// flowing meanwhile, and the proxy serves new requests once the flood is over.
TEST_F(HostileProxy, ConnectionFloodAtTheDescriptorLimit) {
  rlimit mine{};
  ::getrlimit(RLIMIT_NOFILE, &mine);
  mine.rlim_cur = std::max<rlim_t>(mine.rlim_cur, std::min<rlim_t>(mine.rlim_max, 4096));
  ::setrlimit(RLIMIT_NOFILE, &mine);
  rlimit lowered{128, 128};
  ASSERT_EQ(::prlimit(static_cast<pid_t>(pid()), RLIMIT_NOFILE, &lowered, nullptr), 0);

  Raw renderer(port_);
  renderer.send("GET " + streamPath_ + " HTTP/1.1\r\nHost: tv\r\n\r\n");
  ASSERT_TRUE(renderer.read(4096).starts_with("HTTP/1.1 200"));

  std::vector<std::unique_ptr<Raw>> flood;
  for (int i = 0; i < 600; ++i) {
    flood.push_back(std::make_unique<Raw>(port_));
    if (flood.back()->ok()) flood.back()->send("GET / HTTP/1.1\r\n");  // a head that never ends
  }
  const double before = cpuSeconds(pid());
  std::this_thread::sleep_for(1500ms);
  const double spent = cpuSeconds(pid()) - before;
  EXPECT_LT(spent, 0.5) << "the host spins while it has no descriptors left";
  EXPECT_EQ(renderer.read(1 << 20).size(), 1u << 20) << "the renderer's stream stalled during the flood";
  EXPECT_TRUE(hostAnswers());

  flood.clear();
  std::string answer;
  for (int i = 0; i < 50 && !answer.starts_with("HTTP/1.1 206"); ++i) {
    answer = getStream();
    if (!answer.starts_with("HTTP/1.1 206")) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 206")) << answer.substr(0, 80);
  EXPECT_EQ(renderer.read(1 << 20).size(), 1u << 20);
}

// A large source is asked once: the relay's in-kernel path takes it whole, where a fallback to the HTTP
// client would ask the source a second time.
TEST_F(HostileProxy, ALargeSourceIsAskedOnce) {
  origin_.clearRequests();
  Raw renderer(port_);
  renderer.send("GET " + streamPath_ + " HTTP/1.1\r\nHost: tv\r\n\r\n");
  std::string answer = renderer.read(1 << 20);
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 80);
  EXPECT_NE(answer.find("\r\nContent-Length: 268435456\r\n"), std::string::npos) << headOf(answer);
  auto seen = origin_.requestsFor("/video.mp4");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.front().headers.get("Connection"), "close");
}

// A finished connection gives its descriptors back at once, not when the next connection arrives.
TEST_F(HostileProxy, FinishedConnectionsReleaseTheirDescriptors) {
  ASSERT_FALSE(getStream().empty());
  std::this_thread::sleep_for(200ms);
  const int baseline = openDescriptors(pid());
  std::vector<std::future<std::string>> requests;
  for (int i = 0; i < 200; ++i) {
    requests.push_back(std::async(std::launch::async, [this] {
      Raw c(port_);
      c.send("GET /nothing/here HTTP/1.1\r\nHost: tv\r\nConnection: close\r\n\r\n");
      return c.readAll();
    }));
  }
  for (auto& r : requests) EXPECT_TRUE(r.get().starts_with("HTTP/1.1 404"));
  int now = openDescriptors(pid());
  for (int i = 0; i < 20 && now > baseline + 2; ++i) {
    std::this_thread::sleep_for(50ms);
    now = openDescriptors(pid());
  }
  EXPECT_LE(now, baseline + 2) << "descriptors left open after 200 finished connections";
}

const std::map<std::string, std::string> kCredentials = {
    {"Cookie", "sid=secret"}, {"Authorization", "Bearer token"}, {"Referer", "http://page.example/watch"}};

// The page's Cookie and Authorization reach the host the extension named, never a host that a playlist names.
TEST_F(HostileProxy, RelayedHlsSendsCredentialsOnlyToThePlaylistHost) {
  const std::string elsewhere = origin_.urlWithHost("localhost", "/other/seg1.ts");
  origin_.route("/media/index.m3u8",
                Route{.contentType = "application/vnd.apple.mpegurl",
                      .body = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-KEY:METHOD=AES-128,URI=\"" +
                              origin_.urlWithHost("localhost", "/other/key") + "\"\n#EXTINF:2,\n" +
                              elsewhere + "\n#EXTINF:2,\nseg2.ts\n#EXT-X-ENDLIST\n"});
  origin_.route("/other/seg1.ts", Route{.body = "one"});
  origin_.route("/other/key", Route{.body = "0123456789abcdef"});
  origin_.route("/media/seg2.ts", Route{.body = "two"});
  model::Media media;
  media.Kind = "hls";
  media.URL = origin_.url("/media/index.m3u8");
  media.Headers = kCredentials;
  auto answer = cast(media);
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  const std::string target = streamTarget(answer);

  Raw playlist(port_);
  playlist.send("GET " + target + " HTTP/1.1\r\nHost: tv\r\nConnection: close\r\n\r\n");
  std::string text = playlist.readAll();
  ASSERT_TRUE(text.starts_with("HTTP/1.1 200")) << text;
  std::vector<std::string> addresses;
  for (auto at = text.find("/hls/"); at != std::string::npos; at = text.find("/hls/", at + 1)) {
    addresses.push_back(text.substr(at, text.find_first_of("\"\n", at) - at));
  }
  ASSERT_EQ(addresses.size(), 3u) << text;
  for (const auto& address : addresses) {
    Raw c(port_);
    c.send("GET " + address + " HTTP/1.1\r\nHost: tv\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(c.readAll().starts_with("HTTP/1.1 200")) << address;
  }
  auto only = [this](const std::string& path) {
    auto seen = origin_.requestsFor(path);
    EXPECT_EQ(seen.size(), 1u) << path;
    return seen.empty() ? util::HeaderSet{} : seen.front().headers;
  };
  for (const char* path : {"/other/seg1.ts", "/other/key"}) {
    auto headers = only(path);
    EXPECT_FALSE(headers.has("Cookie")) << path;
    EXPECT_FALSE(headers.has("Authorization")) << path;
    EXPECT_EQ(headers.get("Referer"), "http://page.example/watch") << path;
  }
  for (const char* path : {"/media/index.m3u8", "/media/seg2.ts"}) {
    auto headers = only(path);
    EXPECT_EQ(headers.get("Cookie"), "sid=secret") << path;
    EXPECT_EQ(headers.get("Authorization"), "Bearer token") << path;
  }
}

// FFmpeg reads through the proxy, so the same rule holds for the segments of an HLS source it re-muxes and
// for a source that redirects it to another host; and no credential appears on its command line.
TEST_F(HostileProxy, FFmpegInputsSendCredentialsOnlyToTheGivenHost) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(testing::scratchDir()) / "hostile-hls";
  fs::create_directories(dir);
  testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=4", "-c:v", "libx264", "-preset",
             "ultrafast", "-g", "25", "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
             "-hls_segment_filename", (dir / "seg%d.ts").string(), (dir / "index.m3u8").string()});
  testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=3", "-c:v", "libx264", "-preset",
             "ultrafast", (dir / "real.mp4").string()});
  std::string playlist = readFile(dir / "index.m3u8");
  int segments = 0;
  for (auto at = playlist.find("\nseg"); at != std::string::npos; at = playlist.find("\nseg", at + 1)) {
    std::string name = playlist.substr(at + 1, playlist.find('\n', at + 1) - at - 1);
    origin_.route("/other/" + name, Route{.contentType = "video/mp2t", .body = readFile(dir / name)});
    playlist.replace(at + 1, name.size(), origin_.urlWithHost("localhost", "/other/" + name));
    ++segments;
  }
  ASSERT_GT(segments, 1);
  origin_.route("/media/live", Route{.contentType = "application/vnd.apple.mpegurl", .body = playlist});
  origin_.route("/media/moved.mp4",
                Route{.status = 302, .redirectTo = origin_.urlWithHost("localhost", "/other/real.mp4")});
  origin_.route("/other/real.mp4",
                Route{.contentType = "video/mp4", .body = readFile(dir / "real.mp4"), .ranges = true});

  model::Media hls;
  hls.Kind = "hls-transcode";
  hls.URL = origin_.url("/media/live");  // no ".m3u8" in the address
  hls.Duration = 4;
  hls.Headers = kCredentials;
  model::Media moved;
  moved.Kind = "progressive";
  moved.URL = origin_.url("/media/moved.mp4");
  moved.SubtitleMode = "original";
  moved.SubtitleText = "1\n00:00:00,000 --> 00:00:02,000\nhello\n";
  moved.Headers = kCredentials;
  for (const auto& media : {hls, moved}) {
    auto answer = cast(media);
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    const std::string target = streamTarget(answer);
    Raw c(port_);
    c.send("GET " + target + " HTTP/1.1\r\nHost: tv\r\nConnection: close\r\n\r\n");
    bool closed = false;
    std::string stream = c.readAll(&closed);
    EXPECT_TRUE(stream.starts_with("HTTP/1.1 200")) << stream.substr(0, 200);
    EXPECT_GT(stream.size(), 20000u) << media.Kind << ": FFmpeg produced no stream";
  }
  int elsewhere = 0;
  for (const auto& seen : origin_.requests()) {
    const bool given = seen.headers.get("Host").starts_with("127.0.0.1");
    EXPECT_EQ(seen.headers.has("Cookie"), given) << seen.target;
    EXPECT_EQ(seen.headers.has("Authorization"), given) << seen.target;
    elsewhere += given ? 0 : 1;
    EXPECT_EQ(seen.headers.get("Referer"), "http://page.example/watch") << seen.target;
  }
  EXPECT_GE(elsewhere, segments + 1) << "FFmpeg never reached the other host";
  EXPECT_FALSE(origin_.requestsFor("/media/live").empty());
}

// Control characters never cross the proxy: not from the page's headers to the source, not from the
// source's answer to the renderer.
TEST_F(HostileProxy, ControlCharactersInHeadersAreDropped) {
  origin_.route("/dirty.mp4", Route{.contentType = "video/mp4",
                                    .body = "data",
                                    .headers = {{"ETag", std::string("\"a\0b\x01\x1b[2J\x7f\"", 11)},
                                                {"Cache-Control", std::string("no-cache\0evil", 13)}}});
  model::Media media;
  media.Kind = "progressive";
  media.URL = origin_.url("/dirty.mp4");
  media.Headers = std::map<std::string, std::string>{
      {"Referer", std::string("http://page/\0x\x1b]0;t\x07y", 21)}, {"Cookie", "a=1\tb=2\x01"}};
  auto answer = cast(media);
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  const std::string target = streamTarget(answer);
  Raw c(port_);
  c.send("GET " + target + " HTTP/1.1\r\nHost: tv\r\nConnection: close\r\n\r\n");
  std::string head = headOf(c.readAll());
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_FALSE(hasControlCharacters(head)) << head;
  EXPECT_NE(head.find("Etag: \"ab[2J\"\r\n"), std::string::npos) << head;
  auto seen = origin_.requestsFor("/dirty.mp4");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().headers.get("Referer"), "http://page/x]0;ty");
  EXPECT_EQ(seen.front().headers.get("Cookie"), "a=1\tb=2");
}

// A token opens only its own kind's routes, and one session runs at most three FFmpeg processes at once.
TEST_F(HostileProxy, LiveRoutesBelongToTheirSessionAndAreBounded) {
  const std::string token = streamPath_.substr(streamPath_.rfind('/') + 1);
  for (const char* route :
       {"transcode", "media-transcode", "hls-transcode", "segments-transcode", "segments", "hls"}) {
    Raw c(port_);
    c.send("GET /" + std::string(route) + "/" + token + " HTTP/1.1\r\nHost: tv\r\nConnection: close\r\n\r\n");
    std::string answer = c.readAll();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << route << ": " << answer.substr(0, 60);
    EXPECT_NE(answer.find("404 page not found"), std::string::npos) << route;
  }

  // Tracks that send a little and then nothing: each FFmpeg stays, waiting for its input.
  origin_.route("/slow/v.mp4",
                Route{.contentType = "video/mp4", .generatedSize = 1u << 20, .stallAfter = 1000});
  origin_.route("/slow/a.m4a",
                Route{.contentType = "audio/mp4", .generatedSize = 1u << 20, .stallAfter = 1000});
  model::Media split;
  split.Kind = "split";
  split.Duration = 60;
  split.Video = model::Track{.URL = origin_.url("/slow/v.mp4")};
  split.Audio = model::Track{.URL = origin_.url("/slow/a.m4a")};
  auto answer = cast(split);
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  const std::string target = streamTarget(answer);
  std::vector<std::unique_ptr<Raw>> streams;
  std::vector<std::string> statuses;
  for (int i = 0; i < 5; ++i) {
    streams.push_back(std::make_unique<Raw>(port_));
    streams.back()->send("GET " + target + " HTTP/1.1\r\nHost: tv\r\n\r\n");
    statuses.push_back(streams.back()->read(12));
  }
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "HTTP/1.1 200"), 3);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "HTTP/1.1 503"), 2);
  // A slot comes free when a renderer leaves.
  streams.front().reset();
  std::string again;
  for (int i = 0; i < 50 && !again.starts_with("HTTP/1.1 200"); ++i) {
    std::this_thread::sleep_for(100ms);
    Raw c(port_);
    c.send("GET " + target + " HTTP/1.1\r\nHost: tv\r\n\r\n");
    again = c.read(12);
  }
  EXPECT_EQ(again, "HTTP/1.1 200");
}

}  // namespace
}  // namespace marrowlight
