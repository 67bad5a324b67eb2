// Against the real renderers of the peer namespace (gmediarender, a v1 device, and rygel, a v2 device when
// it runs): Describe reads their descriptions, Cast makes them fetch and play a short MP4 served from the
// controller's address, and the transport operations move them. "PLAYING" alone proves nothing on
// gmediarender (it says so for URLs it cannot play), so playback is shown by an advancing position.
//
// Runs inside the controller namespace with the variables of `renderer-peer.sh up`; skipped without them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "dlna/cast.hpp"
#include "dlna/description.hpp"
#include "dlna/soap.hpp"
#include "dlna/xml_util.hpp"
#include "platform/process.hpp"
#include "proxy/delivery_plan.hpp"
#include "support/fake_http_server.hpp"
#include "support/ffmpeg_run.hpp"
#include "support/peer_namespace.hpp"
#include "support/test_paths.hpp"
#include "util/json.hpp"

namespace marrowlight::dlna {
namespace {

using namespace std::chrono_literals;
using dlnatest::FakeHttpServer;
using dlnatest::RecordedRequest;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

util::Context background() { return util::Context::background(); }

// An H.264/AAC MP4 of `seconds` made once per run and length with the real FFmpeg.
const std::string& testMovie(int seconds = 20) {
  static std::mutex mutex;
  static std::map<int, std::string> movies;
  std::lock_guard lock(mutex);
  if (auto it = movies.find(seconds); it != movies.end()) return it->second;
  const std::string path = testing::scratchDir() + "/cast" + std::to_string(seconds) + ".mp4";
  const std::string length = std::to_string(seconds);
  auto ffmpeg = testing::ffmpegPath();
  if (!ffmpeg) return movies[seconds];
  platform::RunOptions o;
  o.process.program = *ffmpeg;
  o.process.args = {
      "-hide_banner", "-loglevel", "error",     "-y",
      "-f",           "lavfi",     "-i",        "testsrc=duration=" + length + ":size=320x240:rate=25",
      "-f",           "lavfi",     "-i",        "sine=duration=" + length,
      "-c:v",         "libx264",   "-g",        "50",
      "-c:a",         "aac",       "-shortest", "-movflags",
      "+faststart",   path};
  o.captureStderr = true;
  o.timeout = 120s;
  auto r = platform::run(o);
  if (!r || !r->success()) {
    ADD_FAILURE() << "ffmpeg failed: " << (r ? r->err : r.error().message());
    return movies[seconds];
  }
  return movies[seconds] = dlnatest::readFile(path);
}

struct Peer {
  std::string location, name, udn, avtService, avtControl, rcService, rcControl;
};

std::optional<Peer> peer(const std::string& prefix) {
  Peer p{env((prefix + "_LOCATION").c_str()),    env((prefix + "_FRIENDLY_NAME").c_str()),
         env((prefix + "_UDN").c_str()),         env((prefix + "_AVT_SERVICE").c_str()),
         env((prefix + "_AVT_CONTROL").c_str()), env((prefix + "_RC_SERVICE").c_str()),
         env((prefix + "_RC_CONTROL").c_str())};
  if (p.location.empty()) return std::nullopt;
  return p;
}

// Polls the renderer until `accept` holds for its status or `timeout` passes; returns the last status.
template <typename Pred>
TransportStatus waitFor(const model::Device& device, Pred accept, std::chrono::seconds timeout = 15s) {
  TransportStatus last;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (auto s = ReadTransportStatus(background(), device)) {
      last = *s;
      if (accept(last)) break;
    }
    std::this_thread::sleep_for(300ms);
  }
  return last;
}

// The position twice, `gap` apart.
std::pair<double, double> positions(const model::Device& device, std::chrono::milliseconds gap) {
  auto first = ReadTransportStatus(background(), device);
  std::this_thread::sleep_for(gap);
  auto second = ReadTransportStatus(background(), device);
  EXPECT_TRUE(first && second);
  return {first ? first->CurrentTime : -1, second ? second->CurrentTime : -1};
}

class RealRenderer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("PEER_LOCATION").empty()) GTEST_SKIP() << "renderer peer not up (no PEER_LOCATION)";
    ASSERT_TRUE(marrowlight::testing::insidePeerNamespace());
    if (!marrowlight::testing::ffmpegPath()) GTEST_SKIP() << "ffmpeg is not on the search path";
    if (testMovie().empty()) GTEST_SKIP() << "no test movie";
  }

  // Serves the movie from the controller's address, where the renderer can reach it.
  std::unique_ptr<FakeHttpServer> movieServer(int seconds = 20) {
    const std::string& data = testMovie(seconds);
    return std::make_unique<FakeHttpServer>(
        [&data](const RecordedRequest& req) { return dlnatest::fileReply(req, data, "video/mp4"); },
        env("PEER_CTL_ADDR").empty() ? "10.77.0.1" : env("PEER_CTL_ADDR"));
  }
};

TEST_F(RealRenderer, DescribeReadsEveryRenderer) {
  int described = 0;
  for (const char* prefix : {"PEER_GMEDIARENDER", "PEER_RYGEL"}) {
    auto p = peer(prefix);
    if (!p) continue;
    auto d = Describe(background(), p->location);
    ASSERT_TRUE(d.has_value()) << prefix << ": " << d.error().message();
    EXPECT_EQ(d->Name, p->name);
    EXPECT_EQ(d->ID, p->udn);
    EXPECT_EQ(d->Address, env("PEER_RENDERER_ADDR"));
    EXPECT_EQ(d->Location, p->location);
    EXPECT_EQ(d->AVTransport, (model::Service{p->avtService, p->avtControl}));
    ASSERT_TRUE(d->RenderingControl.has_value());
    EXPECT_EQ(*d->RenderingControl, (model::Service{p->rcService, p->rcControl}));
    ++described;
  }
  EXPECT_GE(described, 1);
}

TEST_F(RealRenderer, GmediarenderPlaysPausesSeeksAndStops) {
  auto p = peer("PEER_GMEDIARENDER");
  if (!p) GTEST_SKIP() << "gmediarender not running";
  auto device = Describe(background(), p->location);
  ASSERT_TRUE(device.has_value()) << device.error().message();
  // A clean start: after a failed fetch gmediarender ignores the next URI until it is stopped.
  ASSERT_TRUE(Transport(background(), "stop", *device));

  auto server = movieServer();
  model::Media media;
  media.Kind = "progressive";
  media.Title = "Marrowlight peer test & co";
  media.Duration = 20;
  ASSERT_TRUE(
      Cast(background(), server->url("/cast.mp4"), "video/mp4", *device, media, proxy::planDelivery(media)));

  TransportStatus s = waitFor(*device, [](const TransportStatus& t) { return t.CurrentTime >= 1; });
  EXPECT_EQ(s.State, "PLAYING");
  EXPECT_EQ(s.TrackURL, server->url("/cast.mp4"));
  EXPECT_NEAR(s.Duration, 20, 1);
  auto [a, b] = positions(*device, 2200ms);
  EXPECT_GT(b, a) << "position does not advance: not really playing";
  ASSERT_FALSE(server->requests().empty());
  EXPECT_EQ(server->requests().front().target, "/cast.mp4");

  ASSERT_TRUE(Transport(background(), "pause", *device));
  s = waitFor(*device, [](const TransportStatus& t) { return t.State == "PAUSED_PLAYBACK"; });
  EXPECT_EQ(s.State, "PAUSED_PLAYBACK");
  auto [p1, p2] = positions(*device, 1500ms);
  EXPECT_EQ(p1, p2) << "position moves while paused";

  ASSERT_TRUE(Seek(background(), 12.7, *device));
  ASSERT_TRUE(Transport(background(), "play", *device));
  s = waitFor(*device, [](const TransportStatus& t) { return t.State == "PLAYING" && t.CurrentTime >= 12; });
  EXPECT_GE(s.CurrentTime, 12);
  EXPECT_LT(s.CurrentTime, 19);
  bool ranged = false;
  for (const auto& req : server->requests()) ranged = ranged || req.header("Range").starts_with("bytes=");
  EXPECT_TRUE(ranged) << "the seek did not make the renderer fetch from an offset";

  ASSERT_TRUE(SetVolume(background(), 30.6, *device));
  auto volume = SOAP(background(), device->RenderingControl->ServiceType, device->RenderingControl->ControlURL,
                     "GetVolume", {{"InstanceID", "0"}, {"Channel", "Master"}});
  ASSERT_TRUE(volume.has_value()) << volume.error().message();
  pugi::xml_document doc;
  ASSERT_TRUE(xml::parse(doc, *volume));
  EXPECT_EQ(xml::text(xml::child(xml::child(xml::child(xml::root(doc), "Body"), "GetVolumeResponse"),
                                 "CurrentVolume")),
            "31");

  ASSERT_TRUE(Transport(background(), "stop", *device));
  s = waitFor(*device, [](const TransportStatus& t) { return t.State == "STOPPED"; });
  EXPECT_EQ(s.State, "STOPPED");

  // A rejected action comes back as DLNA_SOAP_ERROR with the renderer's status.
  auto paused = Transport(background(), "pause", *device);
  ASSERT_FALSE(paused.has_value());
  EXPECT_EQ(paused.error().code(), "DLNA_SOAP_ERROR");
  EXPECT_EQ(paused.error().details()->at("status"), 500);
}

// A cast from the middle of the page's video plays from there: gmediarender ignores a Seek sent right after
// Play and rygel refuses one while it loads, so the cast waits for PLAYING and reads the position back.
TEST_F(RealRenderer, CastStartsWhereThePageWas) {
  constexpr double kTarget = 20;
  int tried = 0;
  for (const char* prefix : {"PEER_GMEDIARENDER", "PEER_RYGEL"}) {
    auto p = peer(prefix);
    if (!p) continue;
    SCOPED_TRACE(prefix);
    ++tried;
    auto device = Describe(background(), p->location);
    ASSERT_TRUE(device.has_value()) << device.error().message();
    (void)Transport(background(), "stop", *device);  // rygel refuses Stop while already stopped (701)
    auto server = movieServer(60);
    model::Media media;
    media.Kind = "progressive";
    media.Duration = 60;
    media.CurrentTime = kTarget;
    ASSERT_TRUE(Cast(background(), server->url("/cast60.mp4"), "video/mp4", *device, media,
                     proxy::planDelivery(media)));
    // The first reading of a running playback is already near the target: a renderer that started at 0
    // reads a second or two here.
    TransportStatus s =
        waitFor(*device, [](const TransportStatus& t) { return t.State == "PLAYING" && t.CurrentTime >= 1; });
    std::cout << "  " << prefix << " after the cast: " << toJson(s).dump() << std::endl;
    EXPECT_EQ(s.State, "PLAYING");
    EXPECT_GE(s.CurrentTime, kTarget - kSeekTolerance);
    EXPECT_LT(s.CurrentTime, kTarget + 10);
    auto [a, b] = positions(*device, 2200ms);
    EXPECT_GT(b, a) << "position does not advance: not really playing";
    EXPECT_GE(a, kTarget - kSeekTolerance);
    EXPECT_TRUE(Transport(background(), "stop", *device));
  }
  EXPECT_GE(tried, 1);
}

TEST_F(RealRenderer, RygelPlaysTheCast) {
  auto p = peer("PEER_RYGEL");
  if (!p) GTEST_SKIP() << "rygel not running";
  auto device = Describe(background(), p->location);
  ASSERT_TRUE(device.has_value()) << device.error().message();
  (void)Transport(background(), "stop", *device);  // rygel refuses Stop while already stopped (701)
  auto server = movieServer();
  model::Media media;
  media.Kind = "progressive";
  media.Title = "Rygel";
  media.Duration = 20;
  ASSERT_TRUE(
      Cast(background(), server->url("/cast.mp4"), "video/mp4", *device, media, proxy::planDelivery(media)));
  TransportStatus s = waitFor(*device, [](const TransportStatus& t) { return t.CurrentTime >= 1; });
  EXPECT_EQ(s.State, "PLAYING");
  auto [a, b] = positions(*device, 2200ms);
  EXPECT_GT(b, a);
  EXPECT_TRUE(SetVolume(background(), 40, *device));
  EXPECT_TRUE(Transport(background(), "stop", *device));
}

}  // namespace
}  // namespace marrowlight::dlna
