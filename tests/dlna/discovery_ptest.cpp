// Discovery against the real renderers (gmediarender and, when started, rygel) of the renderer peer. Run it
// inside the controller namespace with the peer's variables in the environment:
//   set -a; eval "$(PEER_RENDERER='gmediarender rygel' renderer-peer.sh up)"; set +a
//   ip netns exec rp-ctl discovery_ptest
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>

#include "dlna/discovery.hpp"
#include "support/peer_namespace.hpp"
#include "util/json.hpp"

namespace marrowlight::dlna {
namespace {

using namespace std::chrono_literals;
using util::Clock;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// Location → friendly name of every renderer the peer started.
std::map<std::string, std::string> expectedRenderers() {
  std::map<std::string, std::string> out;
  if (!env("PEER_GMEDIARENDER_LOCATION").empty()) {
    out[env("PEER_GMEDIARENDER_LOCATION")] = env("PEER_GMEDIARENDER_FRIENDLY_NAME");
  }
  if (!env("PEER_RYGEL_LOCATION").empty()) out[env("PEER_RYGEL_LOCATION")] = env("PEER_RYGEL_FRIENDLY_NAME");
  if (!env("PEER_KODI_LOCATION").empty()) out[env("PEER_KODI_LOCATION")] = env("PEER_KODI_FRIENDLY_NAME");
  return out;
}

// A renderer may wait a random time within the search's MX (3 s) before each answer, as UPnP allows: rygel
// (GSSDP) does, and its first answer to a burst came anywhere from 0.04 to 0.97 s after it here, so a 1-second
// search missed it now and then on a busy machine. Searches that must find every renderer last the whole MX.
constexpr auto kWholeMx = 3s;

class DiscoveryPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("PEER_LOCATION").empty()) GTEST_SKIP() << "renderer peer not up (PEER_LOCATION unset)";
    ASSERT_TRUE(testing::insidePeerNamespace());
  }
};

TEST_F(DiscoveryPeer, ControllerNamespaceHasOneUsableAddressWithItsBroadcast) {
  auto interfaces = localIPv4Interfaces();
  ASSERT_TRUE(interfaces) << interfaces.error().text();
  ASSERT_EQ(interfaces->size(), 1u);
  EXPECT_EQ(platform::ipv4ToString((*interfaces)[0].Address), env("PEER_CTL_ADDR"));
  ASSERT_TRUE((*interfaces)[0].Broadcast.has_value());
  EXPECT_EQ(platform::ipv4ToString(*(*interfaces)[0].Broadcast), env("PEER_BCAST"));
}

TEST_F(DiscoveryPeer, FindsEveryRendererWithItsDescription) {
  const auto want = expectedRenderers();
  ASSERT_FALSE(want.empty());

  DiscoveryResult result = DiscoverDetailed(kWholeMx);
  std::cout << "diagnostics: " << util::dumpJson(toJson(result.Diagnostics)) << "\n";

  EXPECT_EQ(result.Diagnostics.Locations, static_cast<std::int64_t>(want.size()));
  EXPECT_TRUE(result.Diagnostics.DescriptionErrors.empty()) << util::dumpJson(toJson(result.Diagnostics));
  // Every renderer answers at least one search of each of the two bursts, several times for "ssdp:all".
  EXPECT_GE(result.Diagnostics.Responses, 4 * result.Diagnostics.Locations);

  std::map<std::string, std::string> found;
  for (const auto& device : result.Devices) {
    found[device.Location] = device.Name;
    EXPECT_FALSE(device.ID.empty());
    EXPECT_FALSE(device.AVTransport.ControlURL.empty()) << device.Location;
  }
  EXPECT_EQ(found, want);
  EXPECT_EQ(result.Devices.size(), want.size());  // distinct IDs
}

// Prints how long discovery takes beyond its search time (the description fetches and the joining of every
// thread); each run must still find every renderer.
TEST_F(DiscoveryPeer, PrintsTheTimeAfterTheSearchPhase) {
  std::vector<double> overheadMs;
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    DiscoveryResult result = DiscoverDetailed(kWholeMx);
    auto elapsed = Clock::now() - start;
    ASSERT_EQ(result.Devices.size(), expectedRenderers().size());
    overheadMs.push_back(std::chrono::duration<double, std::milli>(elapsed - kWholeMx).count());
  }
  std::sort(overheadMs.begin(), overheadMs.end());
  std::string line = fmt::format(
      "discovery returned {:.1f} / {:.1f} / {:.1f} ms (min / median / max of 5) after "
      "its 3 s search phase ended",
      overheadMs.front(), overheadMs[2], overheadMs.back());
  std::cout << line << "\n";
  RecordProperty("afterSearchMedianMs", fmt::format("{:.1f}", overheadMs[2]));
}

}  // namespace
}  // namespace marrowlight::dlna
