// Peer tests discover renderers and cast to them: they must run inside the renderer peer's controller
// namespace, where the only network is the one to the peer's renderers, never where they would reach the
// machine's real networks.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "dlna/discovery.hpp"
#include "platform/network.hpp"

namespace marrowlight::testing {

// Success when the only usable IPv4 interface is the peer's controller address (PEER_CTL_ADDR).
inline ::testing::AssertionResult insidePeerNamespace() {
  const char* expected = std::getenv("PEER_CTL_ADDR");
  if (expected == nullptr || *expected == '\0')
    return ::testing::AssertionFailure() << "PEER_CTL_ADDR is not set";
  auto interfaces = dlna::localIPv4Interfaces();
  if (!interfaces) return ::testing::AssertionFailure() << interfaces.error().text();
  if (interfaces->size() != 1 || platform::ipv4ToString((*interfaces)[0].Address) != expected) {
    return ::testing::AssertionFailure() << "not inside the renderer peer's controller namespace ("
                                         << interfaces->size() << " usable interfaces); run it with "
                                         << "ip netns exec $PEER_CTL_NS";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace marrowlight::testing
