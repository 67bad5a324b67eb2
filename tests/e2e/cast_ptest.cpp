// Casting end to end: the real marrowlight host process, driven through its framed requests, casts every kind
// of media to the real gmediarender of the renderer peer, which fetches through the host's proxy (or straight
// from the origin for direct casts). The media are made with the real FFmpeg and served by a test origin on
// the controller's address, where the renderer in the other namespace can reach it. Run as root inside the
// controller namespace with the peer's variables in the environment:
//   set -a; eval "$(PEER_RENDERER='gmediarender rygel' renderer-peer.sh up)"; set +a
//   ip netns exec rp-ctl cast_ptest
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/host_client.hpp"
#include "dlna/soap.hpp"
#include "http/client.hpp"
#include "model/device.hpp"
#include "model/media.hpp"
#include "platform/process.hpp"
#include "protocol/messages.hpp"
#include "support/ffmpeg_run.hpp"
#include "support/host_process.hpp"
#include "support/peer_media.hpp"
#include "support/peer_namespace.hpp"
#include "support/test_origin.hpp"
#include "support/test_paths.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace marrowlight {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::childrenNamed;
using testing::cmdline;
using testing::env;
using testing::eventually;
using testing::Host;
using testing::readFile;
using testing::Route;
using testing::SeenRequest;
using testing::TestOrigin;
using util::Json;

constexpr double kMediaSeconds = testing::kPeerMediaSeconds;
constexpr const char* kProxyUserAgent = "Chrome/138";    // the proxy's and FFmpeg's fixed User-Agent
constexpr const char* kRendererUserAgent = "GStreamer";  // gmediarender's own fetches

// ---- the sample media (support/peer_media.hpp) ----

using Sample = testing::PeerSample;

// A SOAP fault as a renderer sends it when it refuses an action.
constexpr const char* kSoapFault =
    R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
    R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault><faultcode>s:Client</faultcode>)"
    R"(<faultstring>UPnPError</faultstring><detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0">)"
    R"(<errorCode>714</errorCode><errorDescription>Illegal MIME-type</errorDescription></UPnPError></detail>)"
    R"(</s:Fault></s:Body></s:Envelope>)";

// ---- the fixture ----

class CastPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (env("PEER_LOCATION").empty()) return;
    auto made = testing::makePeerSample("media");
    if (!made) return;
    sample_ = new Sample(std::move(*made));
    const std::string address = env("PEER_CTL_ADDR").empty() ? "10.77.0.1" : env("PEER_CTL_ADDR");
    origin_ = new TestOrigin(address);
    testing::servePeerSample(*origin_, *sample_, false);
    Route refuse;
    refuse.status = 500;
    refuse.contentType = R"(text/xml; charset="utf-8")";
    refuse.body = kSoapFault;
    origin_->route("/control/refuse", std::move(refuse));
  }

  static void TearDownTestSuite() {
    delete origin_;
    origin_ = nullptr;
    delete sample_;
    sample_ = nullptr;
  }

  void SetUp() override {
    if (env("PEER_LOCATION").empty()) GTEST_SKIP() << "renderer peer not up (PEER_LOCATION unset)";
    ASSERT_TRUE(testing::insidePeerNamespace());
    ASSERT_NE(sample_, nullptr) << "sample media could not be made";
    ASSERT_NE(origin_, nullptr);
  }

  static std::string url(std::string_view path) { return origin_->url(path); }

  static model::Media progressive() {
    model::Media m;
    m.Site = "peer-test";
    m.Kind = "progressive";
    m.URL = url("/media/full.mp4");
    m.ContentType = "video/mp4";
    m.Title = "Progressive";
    m.Duration = kMediaSeconds;
    return m;
  }

  static model::Media hls() {
    model::Media m;
    m.Site = "peer-test";
    m.Kind = "hls";
    m.URL = url("/hls/index.m3u8");
    m.ContentType = "application/vnd.apple.mpegurl";
    m.Title = "HLS";
    return m;
  }

  static model::Media split() {
    model::Media m;
    m.Site = "peer-test";
    m.Kind = "split";
    m.Title = "Split";
    m.Duration = kMediaSeconds;
    model::Track video;
    video.URL = url("/media/video.mp4");
    video.ContentType = "video/mp4";
    video.CodecID = 7;
    video.Width = 320;
    video.Height = 240;
    model::Track audio;
    audio.URL = url("/media/audio.m4a");
    audio.ContentType = "audio/mp4";
    m.Video = video;
    m.Audio = audio;
    return m;
  }

  // The origin's requests for paths starting with `prefix`.
  static std::vector<SeenRequest> fetched(std::string_view prefix) {
    std::vector<SeenRequest> out;
    for (auto& r : origin_->requests()) {
      if (r.target.starts_with(prefix)) out.push_back(std::move(r));
    }
    return out;
  }

  static bool userAgentHas(const SeenRequest& r, std::string_view needle) {
    const auto* values = r.headers.values("User-Agent");
    return values != nullptr && std::ranges::any_of(*values, [&](const std::string& v) {
             return v.find(needle) != std::string::npos;
           });
  }

  // Waits until the host reports PLAYING with a position that advanced by 3 seconds; gives the last status.
  static Json waitUntilAdvancing(Host& host, const model::Device& device) {
    Json last;
    std::optional<double> first;
    eventually(30s, [&] {
      last = host.status(device);
      if (last.value("state", "") != "PLAYING") return false;
      const double now = last.value("currentTime", -1.0);
      if (!first) first = now;
      return now >= *first + 3;
    });
    EXPECT_EQ(last.value("state", ""), "PLAYING") << last.dump();
    EXPECT_TRUE(first && last.value("currentTime", -1.0) >= *first + 3)
        << "the position did not advance: first " << first.value_or(-1) << ", last " << last.dump();
    return last;
  }

  // A GET of a stream URL: its status and body.
  static std::pair<int, std::string> get(const std::string& streamURL) {
    http::Request request;
    request.url = streamURL;
    request.timeout = 10s;
    request.maxBodyBytes = 4096;
    auto response = http::fetch(util::Context(), request);
    if (!response) return {0, response.error().text()};
    return {response->status, response->body};
  }

  // The Content-Type the proxy announces for a stream (a HEAD, as rygel sends before it takes a stream).
  static std::string headContentType(const std::string& streamURL) {
    http::Request request;
    request.method = "HEAD";
    request.url = streamURL;
    request.headers.set("getContentFeatures.dlna.org", "1");
    request.timeout = 10s;
    auto response = http::fetch(util::Context(), request);
    if (!response) return "HEAD failed: " + response.error().text();
    return response->headers.get("Content-Type");
  }

  static Sample* sample_;
  static TestOrigin* origin_;
};

Sample* CastPeer::sample_ = nullptr;
TestOrigin* CastPeer::origin_ = nullptr;

struct CastCase {
  std::string name;
  model::Media media;
  std::string route;                 // in the stream URL; empty for direct casts
  std::vector<std::string> fetches;  // path prefixes the origin must have served
  bool live = false;                 // FFmpeg makes the stream
  double duration = 0;               // expected "duration" of the cast answer
  bool warns = true;                 // the answer carries a notice for the user
};

TEST_F(CastPeer, EveryKindPlaysThroughTheHost) {
  auto host = Host::start();
  ASSERT_TRUE(host);
  auto device = host->discover(env("PEER_GMEDIARENDER_FRIENDLY_NAME"));
  ASSERT_TRUE(device);
  ASSERT_EQ(device->Model, env("PEER_GMEDIARENDER_MODEL"));

  std::vector<CastCase> cases;
  cases.push_back(
      {"progressive relay", progressive(), "/stream/", {"/media/full.mp4"}, false, kMediaSeconds});
  {
    auto m = progressive();
    m.DeliveryMode = "direct";
    cases.push_back({"progressive direct", m, "", {"/media/full.mp4"}, false, kMediaSeconds, false});
  }
  cases.push_back({"hls relay", hls(), "/hls/", {"/hls/index.m3u8", "/hls/seg"}, false, 0});
  {
    auto m = hls();
    m.DeliveryMode = "direct";
    cases.push_back({"hls direct", m, "", {"/hls/index.m3u8", "/hls/seg"}, false, 0, false});
  }
  {
    auto m = hls();
    m.Kind = "hls-transcode";
    // No duration: the host measures the playlist.
    cases.push_back(
        {"hls-transcode", m, "/hls-transcode/", {"/hls/index.m3u8", "/hls/seg"}, true, sample_->hlsSeconds});
  }
  cases.push_back(
      {"split", split(), "/transcode/", {"/media/video.mp4", "/media/audio.m4a"}, true, kMediaSeconds});
  {
    model::Media m;
    m.Site = "peer-test";
    m.Kind = "segments";
    m.Title = "Segments";
    m.Duration = kMediaSeconds;
    m.Segments = sample_->parts;
    cases.push_back({"segments", m, "/segments/", {"/parts/part00.ts"}, false, kMediaSeconds, false});
  }
  {
    auto m = progressive();
    m.SubtitleMode = "original";
    m.SubtitleText = sample_->subtitles;
    cases.push_back(
        {"progressive with subtitles", m, "/media-transcode/", {"/media/full.mp4"}, true, kMediaSeconds});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::cout << "[cast] " << c.name << std::endl;
    origin_->clearRequests();

    Json answer = host->cast(*device, c.media);
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    const Json& result = answer["result"];
    const std::string streamURL = result.value("streamUrl", "");
    EXPECT_EQ(result.value("device", ""), device->Name);
    EXPECT_NEAR(result.value("duration", -1.0), c.duration, 1e-6);
    EXPECT_EQ(result.value("warning", "").empty(), !c.warns) << result.dump();
    if (c.route.empty()) {
      EXPECT_EQ(streamURL, c.media.URL);
    } else {
      EXPECT_TRUE(streamURL.starts_with(fmt::format("http://{}:", env("PEER_CTL_ADDR"))) &&
                  streamURL.find(c.route) != std::string::npos)
          << streamURL;
    }

    // A live stream's FFmpeg may finish its short input before playback has advanced (the renderer buffers
    // ahead), so look for it as soon as the renderer has asked for the stream.
    std::vector<std::string> encoderArgs;
    bool sawEncoder = false;
    if (c.live) {
      sawEncoder = eventually(10s, [&] {
        auto encoders = childrenNamed(host->pid(), "ffmpeg");
        if (encoders.empty()) return false;
        encoderArgs = cmdline(encoders.front());
        return std::ranges::any_of(encoderArgs, [](const std::string& a) { return a == "pipe:1"; });
      });
    }

    Json playing = waitUntilAdvancing(*host, *device);
    // The renderer's own view, read beside the host's: the host adds nothing while no seek happened, and
    // fills a duration the renderer does not know from the media.
    auto raw = dlna::ReadTransportStatus(util::Context(), *device);
    ASSERT_TRUE(raw) << raw.error().text();
    std::cout << "  host " << playing.dump() << ", renderer " << dlna::toJson(*raw).dump() << std::endl;
    EXPECT_NEAR(playing.value("currentTime", -1.0), raw->CurrentTime, 2.0);
    if (raw->Duration <= 0) {
      EXPECT_NEAR(playing.value("duration", -1.0), c.duration, 1e-6) << playing.dump();
    }

    // Who fetched what: the proxy (or FFmpeg) with its own User-Agent, or the renderer itself when direct.
    for (const auto& prefix : c.fetches) {
      auto seen = fetched(prefix);
      ASSERT_FALSE(seen.empty()) << "the origin never served " << prefix;
      const char* agent = c.route.empty() ? kRendererUserAgent : kProxyUserAgent;
      EXPECT_TRUE(std::ranges::all_of(seen, [&](const SeenRequest& r) { return userAgentHas(r, agent); }))
          << prefix << " fetched by another client than " << agent << ": "
          << seen.front().headers.get("User-Agent");
    }
    if (c.live) {
      ASSERT_TRUE(sawEncoder) << "no FFmpeg serves the stream";
      if (!c.media.SubtitleText.empty()) {
        EXPECT_TRUE(std::ranges::any_of(encoderArgs, [](const std::string& a) {
          return a.find("subtitles=") != a.npos;
        })) << "the subtitles are not drawn in";
      }
    }

    Json stopped = host->transport(*device, "stop");
    ASSERT_TRUE(stopped.value("ok", false)) << stopped.dump();
    EXPECT_TRUE(eventually(1s, [&] { return childrenNamed(host->pid(), "ffmpeg").empty(); }))
        << "FFmpeg still runs after stop";
    if (!c.route.empty()) {
      auto [status, body] = get(streamURL);
      EXPECT_EQ(status, 404);
      EXPECT_EQ(util::trimSpace(body), "Marrowlight session expired");
    }
  }
}

// The values that follow "-ss" in an FFmpeg child's arguments.
std::vector<std::string> seekArguments(int pid) {
  std::vector<std::string> out;
  auto args = cmdline(pid);
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-ss") out.push_back(args[i + 1]);
  }
  return out;
}

// A live stream cast with the page's position starts there on the real renderer: the proxy's FFmpeg begins
// at that position and the host counts the renderer's position from it.
TEST_F(CastPeer, LiveStreamStartsAtThePagePosition) {
  constexpr double kStart = 12;
  auto host = Host::start();
  ASSERT_TRUE(host);
  auto device = host->discover(env("PEER_GMEDIARENDER_FRIENDLY_NAME"));
  ASSERT_TRUE(device);
  model::Media media = split();
  media.CurrentTime = kStart;
  Json answer = host->cast(*device, media);
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  // The FFmpeg that serves the stream (not a short version check), with its start before both inputs.
  std::vector<std::string> start;
  ASSERT_TRUE(eventually(10s, [&] {
    for (int pid : childrenNamed(host->pid(), "ffmpeg")) {
      auto args = cmdline(pid);
      if (std::ranges::find(args, "pipe:1") != args.end()) start = seekArguments(pid);
    }
    return !start.empty();
  })) << "no FFmpeg serves the stream from the start position";
  EXPECT_EQ(start, (std::vector<std::string>{"12.000", "12.000"}));
  Json status = waitUntilAdvancing(*host, *device);
  EXPECT_GE(status.value("currentTime", -1.0), kStart) << status.dump();
  EXPECT_LT(status.value("currentTime", -1.0), kMediaSeconds) << status.dump();
}

// A seek on a split stream restarts it from the target through a new FFmpeg; a cast that a renderer refuses
// leaves that stream the active cast (its position still corrected) and no session of its own; stop ends it.
TEST_F(CastPeer, SplitSeekRestartsAndOutlivesRefusedCasts) {
  constexpr double kTarget = 12;
  auto host = Host::start();
  ASSERT_TRUE(host);
  auto device = host->discover(env("PEER_GMEDIARENDER_FRIENDLY_NAME"));
  ASSERT_TRUE(device);

  Json answer = host->cast(*device, split());
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  const std::string streamURL = answer["result"].value("streamUrl", "");
  // The first FFmpeg, seen as soon as the renderer asks (it may finish the short input early).
  std::vector<int> before;
  ASSERT_TRUE(eventually(10s, [&] {
    before = childrenNamed(host->pid(), "ffmpeg");
    return !before.empty();
  })) << "no FFmpeg serves the stream";
  ASSERT_EQ(before.size(), 1u);
  EXPECT_TRUE(seekArguments(before[0]).empty());
  waitUntilAdvancing(*host, *device);

  // The seek: the renderer is stopped and handed the same session again; the proxy starts a new FFmpeg
  // at the target, which fetches both tracks anew.
  origin_->clearRequests();
  Json seek = host->transport(*device, "seek", kTarget);
  ASSERT_TRUE(seek.value("ok", false)) << seek.dump();
  EXPECT_EQ(seek["result"].value("mode", ""), "stream-restart");
  EXPECT_EQ(seek["result"].value("command", ""), "seek");
  EXPECT_EQ(seek["result"].value("position", -1.0), kTarget);
  std::vector<std::string> seekArgs;
  EXPECT_TRUE(eventually(10s, [&] {
    auto now = childrenNamed(host->pid(), "ffmpeg");
    if (now.size() != 1 || now[0] == before[0]) return false;
    seekArgs = seekArguments(now[0]);
    return !seekArgs.empty();
  })) << "no new FFmpeg with -ss";
  EXPECT_EQ(seekArgs, (std::vector<std::string>{"12.000", "12.000"}));  // one before each input
  EXPECT_TRUE(eventually(10s, [] {
    return !fetched("/media/video.mp4").empty() && !fetched("/media/audio.m4a").empty();
  })) << "the tracks were not fetched again";

  // Positions: the renderer counts from the start of the new stream, the host adds the target.
  auto checkCorrected = [&](const char* when) {
    SCOPED_TRACE(when);
    Json status = host->status(*device);
    auto raw = dlna::ReadTransportStatus(util::Context(), *device);
    ASSERT_TRUE(raw) << raw.error().text();
    std::cout << "  " << when << ": host " << status.dump() << ", renderer " << dlna::toJson(*raw).dump()
              << std::endl;
    EXPECT_EQ(status.value("state", ""), "PLAYING");
    EXPECT_GE(status.value("currentTime", -1.0), kTarget);
    EXPECT_NEAR(status.value("currentTime", -1.0), raw->CurrentTime + kTarget, 2.0);
    // The renderer's duration is its estimate of the restarted stream; the host's is the media's.
    EXPECT_EQ(status.value("duration", -1.0), kMediaSeconds);
  };
  Json advancing = waitUntilAdvancing(*host, *device);
  EXPECT_GE(advancing.value("currentTime", -1.0), kTarget + 3);
  checkCorrected("after the seek");

  // A renderer that answers SetAVTransportURI with a SOAP fault (here the origin stands in for its control
  // URL and keeps the request, so the refused stream URL can be tried afterwards).
  {
    SCOPED_TRACE("refused by a SOAP fault");
    model::Device refusing = *device;
    refusing.AVTransport.ControlURL = url("/control/refuse");
    Json refused = host->cast(refusing, progressive());
    ASSERT_FALSE(refused.value("ok", true)) << refused.dump();
    EXPECT_EQ(refused["error"].value("code", ""), "DLNA_SOAP_ERROR") << refused.dump();
    EXPECT_EQ(refused["error"]["details"].value("action", ""), "SetAVTransportURI") << refused.dump();
    auto posts = origin_->requestsFor("/control/refuse");
    ASSERT_EQ(posts.size(), 1u);
    const std::string& body = posts[0].body;
    auto open = body.find("<CurrentURI>");
    auto close = body.find("</CurrentURI>");
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << body;
    const std::string refusedURL = body.substr(open + 12, close - open - 12);
    EXPECT_NE(refusedURL.find("/stream/"), std::string::npos) << refusedURL;
    auto [status, text] = get(refusedURL);
    EXPECT_EQ(status, 404);
    EXPECT_EQ(util::trimSpace(text), "Marrowlight session expired");
    checkCorrected("after the SOAP fault");
  }

  // The real rygel refuses a stream whose HEAD on the proxy finds nothing ("Resource not found", 716).
  if (const std::string rygelName = env("PEER_RYGEL_FRIENDLY_NAME"); !rygelName.empty()) {
    SCOPED_TRACE("refused by rygel");
    auto rygel = host->discover(rygelName);
    ASSERT_TRUE(rygel);
    model::Media missing = progressive();
    missing.URL = url("/media/missing.mp4");
    Json refused = host->cast(*rygel, missing);
    ASSERT_FALSE(refused.value("ok", true)) << refused.dump();
    EXPECT_EQ(refused["error"].value("code", ""), "DLNA_SOAP_ERROR") << refused.dump();
    EXPECT_EQ(refused["error"]["details"].value("action", ""), "SetAVTransportURI") << refused.dump();
    EXPECT_EQ(refused["error"]["details"].value("upnpError", 0), 716) << refused.dump();
    checkCorrected("after rygel's refusal");
  } else {
    std::cout << "rygel not started: its refusal is not tried" << std::endl;
  }

  // The restarted stream is still the one served.
  auto [status, text] = get(streamURL);
  EXPECT_NE(status, 404) << text;

  Json stopped = host->transport(*device, "stop");
  ASSERT_TRUE(stopped.value("ok", false)) << stopped.dump();
  EXPECT_TRUE(eventually(1s, [&] { return childrenNamed(host->pid(), "ffmpeg").empty(); }))
      << "FFmpeg still runs after stop";
  auto [after, afterText] = get(streamURL);
  EXPECT_EQ(after, 404);
  EXPECT_EQ(util::trimSpace(afterText), "Marrowlight session expired");
}

// Rygel, like many TVs, refuses "video/mp2t" (714) and judges a stream by the Content-Type of its own HEAD:
// every stream FFmpeg makes reaches it as "video/mpeg" (the answer says so, the proxy announces it), rygel
// fetches and plays it, a seek restarts it the same way, and a new cast replaces one that plays.
TEST_F(CastPeer, LiveStreamsPlayOnRygel) {
  const std::string rygelName = env("PEER_RYGEL_FRIENDLY_NAME");
  if (rygelName.empty()) GTEST_SKIP() << "rygel not started (PEER_RENDERER without rygel)";
  auto host = Host::start();
  ASSERT_TRUE(host);
  auto rygel = host->discover(rygelName);
  ASSERT_TRUE(rygel);

  struct Case {
    std::string name;
    model::Media media;
    std::string route;
    std::string fetch;  // a path prefix FFmpeg fetches from the origin
    double seekTo = 0;  // a seek restart to try once it plays; 0 for none
  };
  std::vector<Case> cases;
  cases.push_back({"split", split(), "/transcode/", "/media/video.mp4", 12});
  {
    auto m = progressive();
    m.SubtitleMode = "original";
    m.SubtitleText = sample_->subtitles;
    cases.push_back({"progressive with subtitles", m, "/media-transcode/", "/media/full.mp4"});
  }
  {
    auto m = hls();
    m.Kind = "hls-transcode";
    cases.push_back({"hls-transcode", m, "/hls-transcode/", "/hls/seg"});
  }

  // Each cast after the first replaces a stream rygel still plays: rygel switches by itself and refuses the
  // Play that follows (701, "transition not available"), which the cast takes as played.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::cout << "[rygel] " << c.name << std::endl;
    origin_->clearRequests();
    const std::vector<int> earlier = childrenNamed(host->pid(), "ffmpeg");
    Json answer = host->cast(*rygel, c.media);
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    const Json& result = answer["result"];
    const std::string streamURL = result.value("streamUrl", "");
    EXPECT_NE(streamURL.find(c.route), std::string::npos) << streamURL;

    // The proxy starts FFmpeg only for a GET of the stream, and nobody but rygel asks for one here.
    EXPECT_TRUE(eventually(10s, [&] {
      return std::ranges::any_of(childrenNamed(host->pid(), "ffmpeg"),
                                 [&](int pid) { return std::ranges::find(earlier, pid) == earlier.end(); });
    })) << "rygel never fetched the stream";
    Json playing = waitUntilAdvancing(*host, *rygel);
    std::cout << "  " << playing.dump() << std::endl;
    EXPECT_EQ(playing.value("trackUrl", ""), streamURL);
    EXPECT_EQ(headContentType(streamURL), "video/mpeg");
    auto seen = fetched(c.fetch);
    EXPECT_FALSE(seen.empty()) << "FFmpeg never fetched " << c.fetch;

    if (c.seekTo > 0) {
      Json seek = host->transport(*rygel, "seek", c.seekTo);
      ASSERT_TRUE(seek.value("ok", false)) << seek.dump();
      EXPECT_EQ(seek["result"].value("mode", ""), "stream-restart");
      Json after = waitUntilAdvancing(*host, *rygel);
      std::cout << "  after the seek: " << after.dump() << std::endl;
      EXPECT_GE(after.value("currentTime", -1.0), c.seekTo);
      EXPECT_EQ(headContentType(streamURL), "video/mpeg");
    }
  }

  Json stopped = host->transport(*rygel, "stop");
  ASSERT_TRUE(stopped.value("ok", false)) << stopped.dump();
  EXPECT_TRUE(eventually(2s, [&] { return childrenNamed(host->pid(), "ffmpeg").empty(); }))
      << "FFmpeg still runs after stop";
}

// A live stream pauses, plays on and seeks on every renderer of the peer (Kodi pauses only a stream with a
// length), and the host's status follows what the renderer really does: frozen while paused, counted from
// the target after a seek.
TEST_F(CastPeer, LiveStreamsPauseAndSeekOnEveryRenderer) {
  auto host = Host::start();
  ASSERT_TRUE(host);
  for (const char* variable :
       {"PEER_GMEDIARENDER_FRIENDLY_NAME", "PEER_RYGEL_FRIENDLY_NAME", "PEER_KODI_FRIENDLY_NAME"}) {
    const std::string name = env(variable);
    if (name.empty()) continue;
    SCOPED_TRACE(name);
    std::cout << "[" << name << "]" << std::endl;
    auto device = host->discover(name);
    ASSERT_TRUE(device);
    Json cast = host->cast(*device, split());
    ASSERT_TRUE(cast.value("ok", false)) << cast.dump();
    waitUntilAdvancing(*host, *device);

    Json paused = host->transport(*device, "pause");
    ASSERT_TRUE(paused.value("ok", false)) << paused.dump();
    std::this_thread::sleep_for(1s);
    Json first = host->status(*device);
    std::this_thread::sleep_for(2500ms);
    Json later = host->status(*device);
    std::cout << "  paused: " << first.dump() << " then " << later.dump() << std::endl;
    EXPECT_EQ(later.value("state", ""), "PAUSED_PLAYBACK") << later.dump();
    EXPECT_LE(later.value("currentTime", 99.0) - first.value("currentTime", 0.0), 1)
        << "time ran on while paused";

    Json resumed = host->transport(*device, "play");
    ASSERT_TRUE(resumed.value("ok", false)) << resumed.dump();
    waitUntilAdvancing(*host, *device);

    // Early enough in the 30 s for Kodi, which shows the old position for a moment after the restart.
    if (name == env("PEER_KODI_FRIENDLY_NAME") && !env("PEER_KODI_RPC").empty()) {
      // A seek Kodi makes itself (its remote, its own screen) fetches a byte range of the stream: the status
      // follows it too.
      http::Request rpc;
      rpc.method = "POST";
      rpc.url = env("PEER_KODI_RPC");
      rpc.headers.set("Content-Type", "application/json");
      rpc.body =
          R"({"jsonrpc":"2.0","id":1,"method":"Player.Seek","params":{"playerid":1,"value":{"time":{"hours":0,"minutes":0,"seconds":18,"milliseconds":0}}}})";
      rpc.timeout = 10s;
      auto sought = http::fetch(util::Context(), rpc);
      ASSERT_TRUE(sought) << sought.error().text();
      std::cout << "  Kodi's own seek: " << sought->body << std::endl;
      Json own = waitUntilAdvancing(*host, *device);
      std::cout << "  after Kodi's own seek: " << own.dump() << std::endl;
      EXPECT_GE(own.value("currentTime", -1.0), 18) << own.dump();
      EXPECT_LE(own.value("currentTime", 99.0), 28) << own.dump();
    }

    constexpr double kTarget = 8;
    Json seek = host->transport(*device, "seek", kTarget);
    ASSERT_TRUE(seek.value("ok", false)) << seek.dump();
    // Kodi goes on reporting the old stream's position while it opens the new one (seen for up to 3 s).
    std::this_thread::sleep_for(4s);
    Json after = waitUntilAdvancing(*host, *device);
    std::cout << "  after the seek: " << after.dump() << std::endl;
    EXPECT_GE(after.value("currentTime", -1.0), kTarget) << after.dump();
    EXPECT_LE(after.value("currentTime", 99.0), kTarget + 15) << after.dump();

    Json stopped = host->transport(*device, "stop");
    EXPECT_TRUE(stopped.value("ok", false)) << stopped.dump();
  }
}

// Without FFmpeg a split cast is refused before anything is fetched, while a plain relay still plays.
TEST_F(CastPeer, SplitWithoutFFmpeg) {
  ASSERT_FALSE(fs::exists(fs::path(testing::hostBinary()).parent_path() / "ffmpeg"))
      << "an FFmpeg beside the host would be found";
  const std::string path = env("PATH");
  ::setenv("PATH", "/nonexistent-dir", 1);
  auto host = Host::start();
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(host);
  auto device = host->discover(env("PEER_GMEDIARENDER_FRIENDLY_NAME"));
  ASSERT_TRUE(device);

  origin_->clearRequests();
  Json refused = host->cast(*device, split());
  ASSERT_FALSE(refused.value("ok", true)) << refused.dump();
  EXPECT_EQ(refused["error"].value("code", ""), "FFMPEG_REQUIRED") << refused.dump();
  EXPECT_EQ(refused["error"].value("message", ""), "当前视频需要兼容转换，请先安装视频兼容组件");
  EXPECT_TRUE(origin_->requests().empty());

  Json relayed = host->cast(*device, progressive());
  ASSERT_TRUE(relayed.value("ok", false)) << relayed.dump();
  waitUntilAdvancing(*host, *device);
  EXPECT_FALSE(fetched("/media/full.mp4").empty());
  EXPECT_TRUE(host->transport(*device, "stop").value("ok", false));
}

}  // namespace
}  // namespace marrowlight
