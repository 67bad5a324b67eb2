/*
 * Checks the listing of the machine's IPv4 addresses, with loopback as the entry expected on the
 * host, and the dotted text of an address, whose first octet is the number's top byte.
 */
#include "platform/network.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace marrowlight::platform {
namespace {

TEST(Network, ListsLoopbackWithItsFlags) {
  auto addresses = listIPv4Addresses();
  ASSERT_TRUE(addresses.has_value()) << addresses.error().text();
  auto loopback = std::find_if(addresses->begin(), addresses->end(),
                               [](const InterfaceAddress& a) { return a.address == 0x7f000001u; });
  // Must stop the test when nothing matched, since the iterator is dereferenced next.
  ASSERT_NE(loopback, addresses->end());
  EXPECT_FALSE(loopback->name.empty());
  EXPECT_EQ(loopback->netmask, 0xff000000u);
  EXPECT_TRUE(loopback->loopback);
  EXPECT_TRUE(loopback->up);
  // Only the loopback adapter carries the loopback flag.
  for (const InterfaceAddress& a : *addresses) {
    SCOPED_TRACE(a.name + " " + ipv4ToString(a.address));
    // The shift leaves the first octet: 0x7f000001 gives 127, 0xc0a80a01 gives 192.
    EXPECT_EQ(a.loopback, (a.address >> 24) == 127u);
  }
}

TEST(Network, Ipv4ToString) {
  struct Case {
    std::uint32_t address;
    const char* text;
  };
  const Case cases[] = {
      {0x7f000001u, "127.0.0.1"},
      {0u, "0.0.0.0"},
      {0xffffffffu, "255.255.255.255"},
      {0xc0a80a01u, "192.168.10.1"},
      {0x0a00ff02u, "10.0.255.2"},
  };
  for (const Case& c : cases) EXPECT_EQ(ipv4ToString(c.address), c.text);
}

}  // namespace
}  // namespace marrowlight::platform
