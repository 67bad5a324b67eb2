// Casting to the real Kodi of the renderer peer, end to end: the real marrowlight host process casts every
// kind of media (made with the real FFmpeg, served by a test origin on the controller's address) and the test
// asks Kodi itself, through its JSON-RPC, what it plays: a player whose time moves, a frozen time while
// paused, a time near a seek target. UPnP's own answers are not enough here: Kodi reports PLAYING at once
// after Play, before it has fetched anything, and goes back to STOPPED when its FFmpeg refuses the stream.
// Run as root inside the controller namespace with the peer's variables in the environment:
//   set -a; eval "$(PEER_RENDERER=kodi renderer-peer.sh up)"; set +a
//   ip netns exec rp-ctl kodi_ptest
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
using testing::env;
using testing::eventually;
using testing::Host;
using testing::readFile;
using testing::Route;
using testing::TestOrigin;
using util::Json;

constexpr double kMediaSeconds = testing::kPeerMediaSeconds;

// ---- Kodi's JSON-RPC ----

// One JSON-RPC call to Kodi; its "result", or nullopt when Kodi did not answer with one.
std::optional<Json> rpc(const std::string& method, const Json& params = Json::object()) {
  http::Request request;
  request.method = "POST";
  request.url = env("PEER_KODI_RPC");
  request.headers.set("Content-Type", "application/json");
  request.body = util::dumpJson(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}});
  request.timeout = 10s;
  auto response = http::fetch(util::Context(), request);
  if (!response || response->status != 200) return std::nullopt;
  Json answer = Json::parse(response->body, nullptr, false);
  if (answer.is_discarded() || !answer.contains("result")) return std::nullopt;
  return answer["result"];
}

// What Kodi's video player does: nullopt when no video player is active.
struct KodiPlayer {
  double time = 0;  // seconds
  int speed = 0;    // 1 playing, 0 paused
  bool canSeek = false;
  std::string file;
};

std::optional<KodiPlayer> kodiPlayer() {
  auto players = rpc("Player.GetActivePlayers");
  if (!players || !players->is_array()) return std::nullopt;
  for (const auto& p : *players) {
    if (p.value("type", "") != "video") continue;
    const int id = p.value("playerid", -1);
    auto props = rpc("Player.GetProperties",
                     Json{{"playerid", id}, {"properties", Json::array({"time", "speed", "canseek"})}});
    auto item = rpc("Player.GetItem", Json{{"playerid", id}, {"properties", Json::array({"file"})}});
    if (!props || !props->contains("time")) return std::nullopt;
    const Json& t = (*props)["time"];
    KodiPlayer out;
    out.time = t.value("hours", 0) * 3600.0 + t.value("minutes", 0) * 60.0 + t.value("seconds", 0) +
               t.value("milliseconds", 0) / 1000.0;
    out.speed = props->value("speed", 0);
    out.canSeek = props->value("canseek", false);
    if (item && item->contains("item")) out.file = (*item)["item"].value("file", "");
    return out;
  }
  return std::nullopt;
}

// Waits until Kodi plays at speed 1 with a time that advanced by `seconds` over readings of one playback
// (a fresh player reports the previous item's time for a moment, so one reading proves nothing).
std::optional<KodiPlayer> waitUntilKodiAdvances(double seconds, std::chrono::seconds timeout = 45s) {
  std::optional<double> first;
  std::optional<KodiPlayer> last;
  eventually(timeout, [&] {
    last = kodiPlayer();
    if (!last || last->speed != 1) {
      first.reset();
      return false;
    }
    if (!first || last->time < *first) first = last->time;
    return last->time >= *first + seconds;
  });
  if (last && first && last->speed == 1 && last->time >= *first + seconds) return last;
  return std::nullopt;
}

// The lines of Kodi's log written since `offset` that name its FFmpeg's refusals: the reason a cast that
// Kodi took did not play.
std::string kodiRefusals(std::size_t offset) {
  std::string log = readFile(env("PEER_KODI_LOG"));
  std::string out;
  std::istringstream lines(log.size() > offset ? log.substr(offset) : "");
  for (std::string line; std::getline(lines, line);) {
    if (line.find("allowed_segment_extensions") != line.npos ||
        line.find("Error creating demuxer") != line.npos || line.find("error opening") != line.npos) {
      out += line + "\n";
    }
  }
  return out;
}

// ---- the sample media ----

using Sample = testing::PeerSample;  // support/peer_media.hpp

// ---- the fixture ----

class KodiPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (env("PEER_KODI_RPC").empty()) return;
    auto made = testing::makePeerSample("kodi-media");
    if (!made) return;
    sample_ = new Sample(std::move(*made));
    origin_ = new TestOrigin(env("PEER_CTL_ADDR"));
    // The pieces under names without an extension, as many sites serve them.
    testing::servePeerSample(*origin_, *sample_, true);
  }

  static void TearDownTestSuite() {
    delete origin_;
    origin_ = nullptr;
    delete sample_;
    sample_ = nullptr;
  }

  void SetUp() override {
    if (env("PEER_KODI_RPC").empty()) GTEST_SKIP() << "Kodi peer not up (PEER_KODI_RPC unset)";
    ASSERT_TRUE(testing::insidePeerNamespace());
    ASSERT_NE(sample_, nullptr) << "sample media could not be made";
    ASSERT_TRUE(rpc("JSONRPC.Ping")) << "Kodi's JSON-RPC does not answer at " << env("PEER_KODI_RPC");
  }

  static model::Media media(std::string kind, std::string path) {
    model::Media m;
    m.Site = "peer-test";
    m.Kind = std::move(kind);
    if (!path.empty()) m.URL = origin_->url(path);
    m.Title = m.Kind;
    return m;
  }

  static Sample* sample_;
  static TestOrigin* origin_;
};

Sample* KodiPeer::sample_ = nullptr;
TestOrigin* KodiPeer::origin_ = nullptr;

struct KodiCase {
  std::string name;
  model::Media media;
  std::string route;      // in the stream URL; empty for direct casts
  bool seekable = false;  // a stream with a length: pause and seek are Kodi's own
};

TEST_F(KodiPeer, EveryKindPlaysPausesAndSeeks) {
  auto host = Host::start();
  ASSERT_TRUE(host);
  auto device = host->discover(env("PEER_KODI_FRIENDLY_NAME"));
  ASSERT_TRUE(device);

  std::vector<KodiCase> cases;
  {
    auto m = media("progressive", "/media/full.mp4");
    m.ContentType = "video/mp4";
    m.Duration = kMediaSeconds;
    cases.push_back({"progressive relay", m, "/stream/", true});
    m.DeliveryMode = "direct";
    cases.push_back({"progressive direct", m, "", true});
    m.DeliveryMode = "";
    m.SubtitleMode = "original";
    m.SubtitleText = sample_->subtitles;
    cases.push_back({"progressive with subtitles", m, "/media-transcode/", false});
  }
  {
    auto m = media("hls", "/hls/index.m3u8");
    m.ContentType = "application/vnd.apple.mpegurl";
    cases.push_back({"hls relay", m, "/hls/", true});
    m.DeliveryMode = "direct";
    cases.push_back({"hls direct", m, "", true});
    m.DeliveryMode = "";
    m.Kind = "hls-transcode";
    cases.push_back({"hls-transcode", m, "/hls-transcode/", false});
  }
  {
    auto m = media("segments", "");
    m.Duration = kMediaSeconds;
    m.Segments = sample_->parts;
    cases.push_back({"segments", m, "/segments/", true});
  }
  {
    auto m = media("split", "");
    m.Duration = kMediaSeconds;
    m.Video = model::Track{.URL = origin_->url("/media/video.mp4"), .ContentType = "video/mp4"};
    m.Audio = model::Track{.URL = origin_->url("/media/audio.m4a"), .ContentType = "audio/mp4"};
    cases.push_back({"split", m, "/transcode/", false});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::cout << "[kodi] " << c.name << std::endl;
    const std::size_t logOffset = readFile(env("PEER_KODI_LOG")).size();
    Json answer = host->cast(*device, c.media);
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    const std::string streamURL = answer["result"].value("streamUrl", "");
    if (!c.route.empty()) {
      EXPECT_NE(streamURL.find(c.route), std::string::npos) << streamURL;
    }

    auto playing = waitUntilKodiAdvances(3);
    ASSERT_TRUE(playing) << "Kodi does not play " << streamURL << "\n" << kodiRefusals(logOffset);
    std::cout << "  plays " << playing->file << " at " << playing->time << " s" << std::endl;
    if (!c.route.empty()) {
      EXPECT_NE(playing->file.find(c.route), std::string::npos) << playing->file;
    }

    if (c.seekable) {
      EXPECT_TRUE(playing->canSeek);
      // Paused: speed 0 and a time that stays.
      Json paused = host->transport(*device, "pause");
      ASSERT_TRUE(paused.value("ok", false)) << paused.dump();
      std::optional<KodiPlayer> still;
      EXPECT_TRUE(eventually(10s, [&] {
        still = kodiPlayer();
        return still && still->speed == 0;
      })) << "Kodi did not pause";
      std::this_thread::sleep_for(2s);
      auto later = kodiPlayer();
      ASSERT_TRUE(still && later);
      EXPECT_EQ(later->speed, 0);
      EXPECT_NEAR(later->time, still->time, 0.5) << "the time moved while paused";

      Json resumed = host->transport(*device, "play");
      ASSERT_TRUE(resumed.value("ok", false)) << resumed.dump();
      EXPECT_TRUE(waitUntilKodiAdvances(1, 20s)) << "Kodi did not go on after pause";

      // A seek lands near its target and plays on from there.
      constexpr double kTarget = 20;
      Json seek = host->transport(*device, "seek", kTarget);
      ASSERT_TRUE(seek.value("ok", false)) << seek.dump();
      std::optional<KodiPlayer> after;
      EXPECT_TRUE(eventually(20s,
                             [&] {
                               after = kodiPlayer();
                               return after && after->speed == 1 && after->time >= kTarget - 2 &&
                                      after->time <= kTarget + 5;
                             }))
          << "after a seek to " << kTarget << " s Kodi is at " << (after ? after->time : -1) << " s";
    }

    Json stopped = host->transport(*device, "stop");
    ASSERT_TRUE(stopped.value("ok", false)) << stopped.dump();
    EXPECT_TRUE(eventually(15s, [] { return !kodiPlayer(); })) << "Kodi still plays after stop";
  }
}

// A tab capture (what real Chromium recorded, uploaded one chunk a second as the extension does) plays on
// Kodi: a live stream, so only its time moving is asked for.
TEST_F(KodiPeer, TabCapturePlays) {
  constexpr int kSeconds = 30;  // the length of tests/fixtures/chromium-tab.webm
  const std::string recorded = readFile(testing::sourceDir() + "/tests/fixtures/chromium-tab.webm");
  ASSERT_GT(recorded.size(), 100000u);
  auto host = Host::start();
  ASSERT_TRUE(host);
  auto device = host->discover(env("PEER_KODI_FRIENDLY_NAME"));
  ASSERT_TRUE(device);
  auto request = [&](const std::string& action, const std::string& id = "", std::int64_t timeout = 0) {
    protocol::NativeRequest r;
    r.Action = action;
    r.Device = *device;
    r.Media.Kind = "capture";
    r.Media.Title = "A browser tab";
    r.CaptureID = id;
    r.Timeout = timeout;
    return host->call(std::move(r));
  };
  Json prepared = request("capturePrepare")["result"];
  const std::string id = prepared.value("captureId", "");
  ASSERT_FALSE(id.empty()) << prepared.dump();
  std::atomic<int> failures{0};
  std::jthread uploader([&, url = prepared.value("uploadUrl", "")](std::stop_token stop) {
    const std::size_t chunk = recorded.size() / kSeconds + 1;
    for (std::size_t at = 0; at < recorded.size() && !stop.stop_requested(); at += chunk) {
      http::Request req;
      req.method = "POST";
      req.url = url;
      req.headers.set("Content-Type", "video/webm");
      req.body = recorded.substr(at, chunk);
      auto r = http::fetch(util::Context().withTimeout(10s), req);
      if (!r || r->status != 204) ++failures;
      std::this_thread::sleep_for(1s);
    }
  });
  const std::size_t logOffset = readFile(env("PEER_KODI_LOG")).size();
  Json active = request("captureActivate", id, 30000);
  ASSERT_TRUE(active.value("ok", false)) << active.dump();
  auto playing = waitUntilKodiAdvances(3);
  ASSERT_TRUE(playing) << "Kodi does not play the capture\n" << kodiRefusals(logOffset);
  EXPECT_NE(playing->file.find("/capture/"), std::string::npos) << playing->file;
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(host->transport(*device, "stop").value("ok", false));
  EXPECT_TRUE(eventually(15s, [] { return !kodiPlayer(); })) << "Kodi still plays after stop";
  uploader.request_stop();
}

}  // namespace
}  // namespace marrowlight
