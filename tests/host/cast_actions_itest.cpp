// The casting actions of the host against a fake renderer (the real renderers' captured answers) and the real
// media proxy on loopback.
#include <gtest/gtest.h>

#include "host/native_host.hpp"
#include "http/client.hpp"
#include "support/fake_renderer.hpp"
#include "support/ffmpeg_run.hpp"
#include "util/json.hpp"

namespace marrowlight::host {
namespace {

using dlnatest::FakeRenderer;
using protocol::NativeRequest;

std::string positionInfo(const std::string& relTime, const std::string& duration) {
  return R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>)"
         R"(<u:GetPositionInfoResponse xmlns:u="urn:schemas-upnp-org:service:AVTransport:1"><Track>1</Track>)"
         "<TrackDuration>" + duration + "</TrackDuration><TrackURI>x</TrackURI><RelTime>" + relTime +
         "</RelTime></u:GetPositionInfoResponse></s:Body></s:Envelope>";
}

struct Host {
  FakeRenderer renderer;
  std::unique_ptr<NativeHost> host;
  Host() {
    ::setenv("MARROWLIGHT_PORT", "0", 1);
    HostOptions o;
    o.proxy.bindAddress = "127.0.0.1";
    // Renderers that follow show it at the first reading; only the ones that do not wait this long.
    o.confirmTime = std::chrono::milliseconds(600);
    o.proxy.detectFFmpeg = [] {
      return ffmpeg::Info{true, testing::ffmpegPath().value_or("ffmpeg"), "environment", ""};
    };
    host = std::make_unique<NativeHost>(o);
  }
  NativeRequest request(const std::string& action) {
    NativeRequest r;
    r.Action = action;
    r.Device = renderer.device();
    r.Device.Name = "Fake TV";
    r.Device.Address = "127.0.0.1";
    return r;
  }
  util::Result<util::Json> castMedia(model::Media m) {
    NativeRequest r = request("cast");
    r.Media = std::move(m);
    return host->handle(r);
  }
  util::Result<util::Json> transport(const std::string& command, double position = 0) {
    NativeRequest r = request("transport");
    r.Command = command;
    r.Position = position;
    return host->handle(r);
  }
  util::Result<util::Json> status() { return host->handle(request("transportStatus")); }
  // The SetAVTransportURI requests' CurrentURI values, in order.
  std::vector<std::string> castURIs() {
    std::vector<std::string> out;
    for (const auto& r : renderer.server().requests()) {
      if (dlnatest::actionOf(r) != "SetAVTransportURI") continue;
      auto a = r.body.find("<CurrentURI>") + 12;
      out.push_back(r.body.substr(a, r.body.find("</CurrentURI>") - a));
    }
    return out;
  }
};

model::Media progressive(double duration = 0) {
  model::Media m;
  m.Kind = "progressive";
  m.URL = "http://example.com/video.mp4";
  m.Title = "Video";
  m.Duration = duration;
  return m;
}

model::Media split(double duration) {
  model::Media m;
  m.Kind = "split";
  m.Duration = duration;
  m.Video = model::Track{.URL = "http://example.com/v.mp4"};
  m.Audio = model::Track{.URL = "http://example.com/a.m4a"};
  return m;
}

TEST(CastAction, AnswersAndReplacesTheActiveCast) {
  Host h;
  auto first = h.castMedia(progressive(120));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(util::dumpJson(*first).substr(0, 35), R"({"device":"Fake TV","duration":120,)");
  std::string firstToken = h.host->activeToken();
  EXPECT_EQ(h.renderer.actions(), (std::vector<std::string>{"SetAVTransportURI", "Play"}));
  EXPECT_TRUE(h.host->proxyServer().findSession(firstToken));

  ASSERT_TRUE(h.castMedia(progressive(60)));
  EXPECT_NE(h.host->activeToken(), firstToken);
  EXPECT_FALSE(h.host->proxyServer().findSession(firstToken)) << "the older session is removed";
  EXPECT_EQ(h.host->proxyServer().sessionCount(), 1u);
}

TEST(CastAction, RefusedCastLeavesThePreviousCastAndNoSession) {
  Host h;
  ASSERT_TRUE(h.castMedia(progressive(120)));
  std::string active = h.host->activeToken();
  h.renderer.override("SetAVTransportURI", dlnatest::capture("soap/fault-play-no-uri.response.xml"));
  auto refused = h.castMedia(progressive(30));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "DLNA_SOAP_ERROR");
  EXPECT_EQ(h.host->activeToken(), active);
  EXPECT_EQ(h.host->proxyServer().sessionCount(), 1u);
  auto status = h.status();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["duration"], 60) << "the renderer's own duration";
}

TEST(CastAction, DeviceCheckComesFirst) {
  Host h;
  NativeRequest r = h.request("cast");
  r.Device.AVTransport.ControlURL = "";
  r.Media = progressive();
  auto e = h.host->handle(r);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code(), "INVALID_DEVICE");
  EXPECT_EQ(e.error().text(), "DLNA 设备信息无效");
  EXPECT_FALSE(h.host->proxyServer().listening());
  EXPECT_TRUE(h.renderer.actions().empty());
}

TEST(TransportAction, StopVolumeAndCommands) {
  Host h;
  auto stop = h.transport("stop", 7);
  ASSERT_TRUE(stop) << "stop without an active cast still reaches the renderer";
  EXPECT_EQ(util::dumpJson(*stop), R"({"command":"stop","position":7})");
  ASSERT_TRUE(h.castMedia(progressive()));
  auto rewind = h.transport("rewind");
  ASSERT_FALSE(rewind);
  EXPECT_EQ(rewind.error().code(), "INVALID_COMMAND");
  EXPECT_FALSE(h.host->activeToken().empty());
  ASSERT_TRUE(h.transport("pause"));
  EXPECT_FALSE(h.host->activeToken().empty());
  ASSERT_TRUE(h.transport("stop"));
  EXPECT_TRUE(h.host->activeToken().empty());
  EXPECT_EQ(h.host->proxyServer().sessionCount(), 0u);

  NativeRequest v = h.request("setVolume");
  v.Volume = 150;
  auto volume = h.host->handle(v);
  ASSERT_TRUE(volume);
  EXPECT_EQ(util::dumpJson(*volume), R"({"volume":150})");
  auto last = h.renderer.server().requests().back();
  EXPECT_NE(last.body.find("<DesiredVolume>100</DesiredVolume>"), std::string::npos) << last.body;
}

// A command the renderer answers and does not carry out is not "ok": its state is read back. A renderer
// still on its way (TRANSITIONING) or one that cannot tell its state is taken at its word.
TEST(TransportAction, CommandsTheRendererDidNotFollowFail) {
  struct Case {
    const char* name;
    bool live;
    std::string ignored;  // the action answered 200 with no effect
    std::string command;
    double position;
    std::string message;  // "" when the command is to succeed
    bool staysActive;
  };
  const std::vector<Case> cases = {
      {"pause ignored", false, "Pause", "pause", 0, "渲染器没有执行暂停（当前状态 PLAYING）", true},
      {"stop ignored keeps the cast", true, "Stop", "stop", 0, "渲染器没有执行停止（当前状态 PLAYING）", true},
      {"seek ignored", false, "Seek", "seek", 42, "渲染器没有跳转到 00:00:42（当前位置 00:00:02）", true},
      {"play followed", false, "", "play", 0, "", true},
      {"pause followed", true, "", "pause", 0, "", true},
      {"seek followed", false, "", "seek", 42, "", true},
      {"state unreadable", false, "GetTransportInfo", "pause", 0, "", true},
      {"stop followed", true, "", "stop", 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    ASSERT_TRUE(h.castMedia(c.live ? split(600) : progressive(600)));
    if (c.ignored == "GetTransportInfo") {
      h.renderer.override(c.ignored, dlnatest::status(500));
    } else if (!c.ignored.empty()) {
      h.renderer.override(c.ignored, dlnatest::capture("soap/" + c.ignored + ".response.xml"));
    }
    auto answer = h.transport(c.command, c.position);
    if (c.message.empty()) {
      EXPECT_TRUE(answer) << answer.error().text();
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().code(), "TRANSPORT_NOT_APPLIED");
      EXPECT_EQ(answer.error().text(), c.message);
      EXPECT_EQ(answer.error().details()->value("command", ""), c.command);
    }
    EXPECT_EQ(!h.host->activeToken().empty(), c.staysActive);
  }
}

// A renderer that loads a restarted stream for a while (rygel: TRANSITIONING) has followed the seek.
TEST(SeekAction, TransitioningRendererFollowsARestart) {
  Host h;
  h.renderer.play({.transitioningReads = 50});
  ASSERT_TRUE(h.castMedia(split(600)));
  auto seek = h.transport("seek", 30);
  ASSERT_TRUE(seek) << seek.error().text();
  EXPECT_EQ((*seek)["mode"], "stream-restart");
  // A restart the renderer does not play is no seek.
  h.renderer.override("Play", dlnatest::capture("soap/Play.response.xml"));
  h.renderer.override("GetTransportInfo", dlnatest::capture("soap/GetTransportInfo-stopped.response.xml"));
  auto stopped = h.transport("seek", 60);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code(), "TRANSPORT_NOT_APPLIED");
}

TEST(SeekAction, LiveStreamsRestartAndStatusAddsTheOffset) {
  Host h;
  ASSERT_TRUE(h.castMedia(split(600)));
  auto seek = h.transport("seek", 95.5);
  ASSERT_TRUE(seek) << seek.error().text();
  EXPECT_EQ(util::dumpJson(*seek), R"({"command":"seek","mode":"stream-restart","position":95.5})");
  EXPECT_EQ(h.renderer.actions(), (std::vector<std::string>{"SetAVTransportURI", "Play", "Stop", "SetAVTransportURI",
                                                            "Play", "GetTransportInfo"}))
      << "the restarted stream's play is read back";
  auto uris = h.castURIs();
  ASSERT_EQ(uris.size(), 2u);
  EXPECT_EQ(uris[1].find(uris[0] + "?marrowlightNonce="), 0u) << uris[1];
  EXPECT_TRUE(uris[1].ends_with("&amp;marrowlightStart=95.500")) << uris[1];

  h.renderer.override("GetPositionInfo", dlnatest::okBody(positionInfo("0:00:12", "0:00:00")));
  auto status = h.status();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["currentTime"], 107.5);
  EXPECT_EQ((*status)["duration"], 600) << "the active media's duration when the renderer has none";

  // A negative target restarts at 0 but answers the position as received; each restart URL differs.
  auto again = h.transport("seek", -5);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["position"], -5);
  uris = h.castURIs();
  EXPECT_TRUE(uris[2].ends_with("marrowlightStart=0.000")) << uris[2];
  EXPECT_NE(uris[2], uris[1]);
  EXPECT_EQ(std::count(uris[2].begin(), uris[2].end(), '?'), 1);

  // After stop the active media is empty: a seek goes to the renderer as it is.
  ASSERT_TRUE(h.transport("stop"));
  h.renderer.clearOverride("GetPositionInfo");
  auto plain = h.transport("seek", 30);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ((*plain)["mode"], "avtransport");
  EXPECT_EQ(h.renderer.requestsFor("Seek").size(), 1u);
}

// A live stream cast with a start position begins there through its address: no Seek that the renderer
// would ignore, and the status counts from the start.
TEST(CastAction, LiveStreamStartsAtThePagePosition) {
  Host h;
  model::Media m = split(600);
  m.CurrentTime = 120;
  auto cast = h.castMedia(m);
  ASSERT_TRUE(cast) << cast.error().text();
  EXPECT_EQ(h.renderer.actions(), (std::vector<std::string>{"SetAVTransportURI", "Play"}));
  auto uris = h.castURIs();
  ASSERT_EQ(uris.size(), 1u);
  EXPECT_EQ(uris[0].find(std::string((*cast)["streamUrl"]) + "?marrowlightNonce="), 0u) << uris[0];
  EXPECT_TRUE(uris[0].ends_with("&amp;marrowlightStart=120.000")) << uris[0];
  // The renderer's duration is that of the stream from 120 s on; the status runs against the media's.
  h.renderer.override("GetPositionInfo", dlnatest::okBody(positionInfo("0:00:12", "0:08:00")));
  auto status = h.status();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["currentTime"], 132);
  EXPECT_EQ((*status)["duration"], 600);
  h.renderer.override("GetPositionInfo", dlnatest::okBody(positionInfo("0:08:10", "0:08:00")));
  auto nearEnd = h.status();
  ASSERT_TRUE(nearEnd);
  EXPECT_EQ((*nearEnd)["currentTime"], 600) << "490 s into the stream from 120 s: the media's end, not the stream's";
  h.renderer.override("GetPositionInfo", dlnatest::okBody(positionInfo("0:00:12", "0:00:00")));

  // Below the threshold nothing changes: the stream starts at 0.
  m.CurrentTime = 4;
  ASSERT_TRUE(h.castMedia(m));
  EXPECT_EQ(h.castURIs().back().find('?'), std::string::npos);
  auto fromStart = h.status();
  ASSERT_TRUE(fromStart);
  EXPECT_EQ((*fromStart)["currentTime"], 12);
}

TEST(SeekAction, RelayedMediaSeeksOnTheRendererAndStatusIsClamped) {
  Host h;
  ASSERT_TRUE(h.castMedia(progressive(1800)));
  auto seek = h.transport("seek", 42);
  ASSERT_TRUE(seek);
  EXPECT_EQ((*seek)["mode"], "avtransport");
  EXPECT_EQ(h.renderer.actions(),
            (std::vector<std::string>{"SetAVTransportURI", "Play", "Seek", "GetPositionInfo"}))
      << "the position is read back once: the renderer is there";
  h.renderer.override("GetPositionInfo", dlnatest::okBody(positionInfo("0:31:40", "0:00:00")));
  auto status = h.status();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["duration"], 1800);
  EXPECT_EQ((*status)["currentTime"], 1800) << "a position past the end is the end";
}

TEST(SeekAction, VanishedSessionGivesTheProxyError) {
  Host h;
  ASSERT_TRUE(h.castMedia(split(600)));
  h.host->proxyServer().RemoveSession(h.host->activeToken());
  auto seek = h.transport("seek", 10);
  ASSERT_FALSE(seek);
  EXPECT_EQ(seek.error().code(), "INVALID_SESSION");
  EXPECT_EQ(h.renderer.actions().back(), "Stop");
}

// The Content-Type the proxy announces for a stream URL (a HEAD, as strict renderers send).
std::string announcedType(const std::string& streamURL) {
  http::Request head;
  head.method = "HEAD";
  head.url = streamURL;
  head.timeout = std::chrono::seconds(5);
  auto response = http::fetch(util::Context(), head);
  if (!response) return "HEAD failed: " + response.error().text();
  return response->headers.get("Content-Type");
}

// The content type in a SetAVTransportURI's DIDL-Lite metadata ("http-get:*:<type>:...").
std::string metadataType(const dlnatest::RecordedRequest& setURI) {
  const std::string didl = dlnatest::soapArgument(setURI, "CurrentURIMetaData");
  const auto start = didl.find("http-get:*:");
  if (start == std::string::npos) return "";
  return didl.substr(start + 11, didl.find(':', start + 11) - start - 11);
}

model::Media withSubtitles() {
  model::Media m = progressive(60);
  m.SubtitleMode = "original";
  m.SubtitleText = "1\n00:00:00,000 --> 00:00:02,000\nHello\n";
  return m;
}

// A renderer like rygel judges a stream by the Content-Type of its own HEAD and refuses "video/mp2t" (714):
// live streams are cast to it again as "video/mpeg" (metadata and the proxy's answer alike), and it keeps
// getting that type for later casts and seek restarts, while other renderers still get "video/mp2t".
TEST(CastAction, StrictRendererGetsLiveStreamsAsVideoMPEG) {
  Host h;
  h.renderer.play({.refusedTypes = {"video/mp2t"}});
  auto cast = h.castMedia(split(600));
  ASSERT_TRUE(cast) << cast.error().text();
  EXPECT_EQ(h.host->activeContentType(), "video/mpeg");
  EXPECT_EQ(h.renderer.streamTypes(), (std::vector<std::string>{"video/mp2t", "video/mpeg"}));
  auto sets = h.renderer.requestsFor("SetAVTransportURI");
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(metadataType(sets[0]), "video/mp2t");
  EXPECT_EQ(metadataType(sets[1]), "video/mpeg");
  const std::string streamURL = (*cast)["streamUrl"];
  EXPECT_EQ(announcedType(streamURL), "video/mpeg");

  // A seek restarts the stream with the type that worked: no refusal on the way.
  auto seek = h.transport("seek", 42);
  ASSERT_TRUE(seek) << seek.error().text();
  EXPECT_EQ((*seek)["mode"], "stream-restart");
  EXPECT_EQ(h.renderer.streamTypes().back(), "video/mpeg");
  EXPECT_EQ(h.renderer.requestsFor("SetAVTransportURI").size(), 3u);
  EXPECT_EQ(h.host->activeContentType(), "video/mpeg");

  // The next live cast to this renderer starts with "video/mpeg" at once.
  auto again = h.castMedia(withSubtitles());
  ASSERT_TRUE(again) << again.error().text();
  sets = h.renderer.requestsFor("SetAVTransportURI");
  ASSERT_EQ(sets.size(), 4u);
  EXPECT_EQ(metadataType(sets.back()), "video/mpeg");
  EXPECT_EQ(announcedType((*again)["streamUrl"]), "video/mpeg");

  // Another renderer is not affected by what this one needs.
  FakeRenderer other;
  NativeRequest r = h.request("cast");
  r.Device = other.device();
  r.Device.ID = "uuid:other";
  r.Device.Address = "127.0.0.1";
  r.Media = split(600);
  auto elsewhere = h.host->handle(r);
  ASSERT_TRUE(elsewhere) << elsewhere.error().text();
  EXPECT_EQ(metadataType(other.requestsFor("SetAVTransportURI").front()), "video/mp2t");
  EXPECT_EQ(announcedType((*elsewhere)["streamUrl"]), "video/mp2t");
  EXPECT_EQ(other.requestsFor("SetAVTransportURI").size(), 1u);

  // The same renderer at another address (restarted on another port) is known by its UDN.
  FakeRenderer moved;
  r.Device = moved.device();
  r.Device.ID = h.renderer.device().ID;
  r.Device.Address = "127.0.0.1";
  auto there = h.host->handle(r);
  ASSERT_TRUE(there) << there.error().text();
  sets = moved.requestsFor("SetAVTransportURI");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(metadataType(sets[0]), "video/mpeg");
}

// Only the MPEG-TS of a live stream changes its name: a relayed MPEG-TS file keeps its source's type (the
// proxy cannot answer for it), and the refusal is answered as it is, with the renderer's UPnP error code.
TEST(CastAction, RefusedRelayedStreamsAreAnswered) {
  Host h;
  h.renderer.play({.refusedTypes = {"video/mp2t"}});
  dlnatest::FakeHttpServer origin([](const dlnatest::RecordedRequest& req) {
    return dlnatest::fileReply(req, std::string(4096, 'G'), "video/mp2t");
  });
  model::Media file = progressive(60);
  file.URL = origin.url("/clip.ts");
  file.ContentType = "video/mp2t";
  auto refused = h.castMedia(file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "DLNA_SOAP_ERROR");
  EXPECT_EQ(refused.error().details()->value("upnpError", 0), 714);
  EXPECT_EQ(h.renderer.streamTypes(), (std::vector<std::string>{"video/mp2t"}));
  EXPECT_EQ(h.renderer.requestsFor("SetAVTransportURI").size(), 1u);
  EXPECT_EQ(h.host->proxyServer().sessionCount(), 0u);
  EXPECT_TRUE(h.host->activeToken().empty());
}

// A renderer without a UDN is remembered by its control URL.
TEST(CastAction, RendererWithoutUDNIsRememberedByItsControlURL) {
  Host h;
  h.renderer.play({.refusedTypes = {"video/mp2t"}});
  NativeRequest r = h.request("cast");
  r.Device.ID = "";
  r.Media = split(600);
  ASSERT_TRUE(h.host->handle(r));
  EXPECT_EQ(h.renderer.requestsFor("SetAVTransportURI").size(), 2u);
  ASSERT_TRUE(h.host->handle(r));
  EXPECT_EQ(h.renderer.requestsFor("SetAVTransportURI").size(), 3u) << "the second cast needs no retry";
  EXPECT_EQ(h.renderer.streamTypes(), (std::vector<std::string>{"video/mp2t", "video/mpeg", "video/mpeg"}));
}

TEST(RestartURL, KeepsOtherKeysAndSortsThem) {
  auto url = restartURL("http://10.0.0.1:38571/hls/T?u=aHR0cDovL3g&s=Zz-_1&marrowlightStart=3.000", 12.25, 42);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "http://10.0.0.1:38571/hls/T?marrowlightNonce=42&marrowlightStart=12.250&s=Zz-_1&u=aHR0cDovL3g");
}

}  // namespace
}  // namespace marrowlight::host
