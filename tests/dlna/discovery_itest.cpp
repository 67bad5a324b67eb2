// Discovery on real UDP sockets over the loopback interface: a fake SSDP responder joins the multicast group
// on 127.0.0.1 and listens on the loopback broadcast address 127.255.255.255, both on port 1900, and answers
// each M-SEARCH with replies chosen by the test. Descriptions are replaced by a recording function.
//
// Every test searches from its own 127.x.y.z addresses and its responder answers only those, so tests (and
// other programs using port 1900) may run at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "dlna/discovery.hpp"
#include "platform/udp.hpp"
#include "util/json.hpp"

namespace marrowlight::dlna {
namespace {

using namespace std::chrono_literals;
using util::Clock;

constexpr std::uint32_t ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}
constexpr std::uint32_t kLoopbackBroadcast = ip(127, 255, 255, 255);

struct Received {
  std::string text;
  platform::UdpEndpoint from;
  bool broadcast = false;  // arrived on the broadcast socket
  Clock::time_point at;
};

// Answers M-SEARCH datagrams from the given source addresses with `reply(datagram)`, one reply datagram per
// text, sent from a separate ephemeral port (as libupnp does).
class FakeResponder {
 public:
  using ReplyFunction = std::function<std::vector<std::string>(const std::string& search)>;

  FakeResponder(std::set<std::uint32_t> sources, ReplyFunction reply)
      : sources_(std::move(sources)), reply_(std::move(reply)) {
    auto group = platform::UdpSocket::open({kSsdpMulticastGroup, kSsdpPort}, true);
    auto bcast = platform::UdpSocket::open({kLoopbackBroadcast, kSsdpPort}, true);
    auto out = platform::UdpSocket::open({ip(127, 0, 0, 1), 0});
    if (!group || !bcast || !out) {
      setupError_ = "cannot open responder sockets";
      return;
    }
    if (auto st = group->joinMulticastGroup(kSsdpMulticastGroup, ip(127, 0, 0, 1)); !st) {
      setupError_ = st.error().text();
      return;
    }
    group_ = std::move(*group);
    broadcast_ = std::move(*bcast);
    out_ = std::move(*out);
    threads_.emplace_back([this](std::stop_token stop) { serve(stop, group_, false); });
    threads_.emplace_back([this](std::stop_token stop) { serve(stop, broadcast_, true); });
  }
  ~FakeResponder() { stop(); }

  const std::string& setupError() const { return setupError_; }
  void stop() {
    for (auto& t : threads_) t.request_stop();
    threads_.clear();
  }
  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  int repliesSent() const { return sent_.load(); }

 private:
  void serve(std::stop_token stop, platform::UdpSocket& socket, bool broadcast) {
    std::string buffer(65536, '\0');
    while (!stop.stop_requested()) {
      platform::UdpEndpoint from;
      auto n = socket.receiveFrom(buffer.data(), buffer.size(), Clock::now() + 50ms, &from);
      if (!n) continue;
      if (!sources_.contains(from.address)) continue;  // somebody else's search
      std::string text(buffer.data(), *n);
      {
        std::lock_guard lock(mu_);
        received_.push_back({text, from, broadcast, Clock::now()});
      }
      for (const auto& r : reply_(text)) {
        if (out_.sendTo(r, from, Clock::now() + 1s)) ++sent_;
      }
    }
  }

  std::set<std::uint32_t> sources_;
  ReplyFunction reply_;
  std::string setupError_;
  platform::UdpSocket group_, broadcast_, out_;
  std::mutex mu_;
  std::vector<Received> received_;
  std::atomic<int> sent_{0};
  std::vector<std::jthread> threads_;  // last: joined before the sockets close
};

std::string targetOf(const std::string& search) {
  return parseHeaders(search)["st"];
}

std::string reply(std::string_view headerLine) {
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=100\r\nEXT:\r\n" + std::string(headerLine) + "\r\n\r\n";
}

// Records every description request and answers from a table of location → device ID (absent: failure).
struct FakeDescriber {
  std::map<std::string, std::string> ids;
  std::mutex mu;
  std::vector<std::string> calls;

  DescribeFunction function() {
    return [this](const util::Context&, const std::string& location) -> util::Result<model::Device> {
      {
        std::lock_guard lock(mu);
        calls.push_back(location);
      }
      auto it = ids.find(location);
      if (it == ids.end()) return util::fail(std::string("dial tcp: connection refused"));
      model::Device device;
      device.ID = it->second;
      device.Location = location;
      return device;
    };
  }
};

TEST(DiscoverDetailed, SearchesEveryAddressTwiceOnGroupAndBroadcastAndCountsEveryReply) {
  const std::uint32_t withBroadcast = ip(127, 41, 0, 1), multicastOnly = ip(127, 41, 0, 2);
  const std::string location = "http://127.0.0.1:9/renderer.xml";
  // Each search is answered twice (as from two devices of one renderer), with varying header spelling; the
  // "ssdp:all" search also gets a reply that carries no location.
  FakeResponder responder({withBroadcast, multicastOnly}, [&](const std::string& search) {
    std::vector<std::string> out = {reply("LOCATION: " + location), reply("location: <" + location + ">")};
    if (targetOf(search) == "ssdp:all") out.push_back(reply("USN: uuid:no-location"));
    return out;
  });
  ASSERT_EQ(responder.setupError(), "");
  FakeDescriber describer;
  describer.ids[location] = "uuid:renderer";

  DiscoverySteps steps;
  steps.interfaces = [&]() -> util::Result<std::vector<localIPv4Interface>> {
    return std::vector<localIPv4Interface>{
        {withBroadcast, kLoopbackBroadcast},
        {ip(192, 0, 2, 254), std::nullopt},  // not an address of this machine: its search is skipped
        {multicastOnly, std::nullopt},
    };
  };
  steps.describe = describer.function();
  const auto start = Clock::now();
  DiscoveryResult result = DiscoverDetailed(0s, steps);
  const auto elapsed = Clock::now() - start;
  responder.stop();

  EXPECT_GE(elapsed, 900ms);  // a timeout of 0 still searches for 0.9 s

  // Each socket sent the six targets in order, once at once and once more about 520 ms later.
  auto received = responder.received();
  std::vector<std::string> packets;
  for (auto target : kSearchTargets) packets.push_back(discoveryPacket(target));
  struct Stream {
    std::uint32_t source;
    bool broadcast;
    std::size_t want;
  };
  for (const Stream s : {Stream{withBroadcast, false, 12}, Stream{withBroadcast, true, 12},
                         Stream{multicastOnly, false, 12}, Stream{multicastOnly, true, 0}}) {
    std::vector<Received> got;
    for (const auto& r : received) {
      if (r.from.address == s.source && r.broadcast == s.broadcast) got.push_back(r);
    }
    ASSERT_EQ(got.size(), s.want) << std::hex << s.source << " broadcast=" << s.broadcast;
    if (got.empty()) continue;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].text, packets[i % 6]) << i;
    for (const auto& r : got) EXPECT_EQ(r.from.port, got[0].from.port);  // one socket per address
    EXPECT_GE(got[6].at - got[5].at, 300ms);  // the second burst waits for the resend delay
  }

  // 2 replies per datagram, +1 for each "ssdp:all": (36 datagrams) × 2 + 6.
  EXPECT_EQ(responder.repliesSent(), 78);
  EXPECT_EQ(result.Diagnostics.Responses, 78);
  EXPECT_EQ(result.Diagnostics.Locations, 1);
  EXPECT_TRUE(result.Diagnostics.DescriptionErrors.empty());
  EXPECT_EQ(describer.calls, std::vector<std::string>{location});
  ASSERT_EQ(result.Devices.size(), 1u);
  EXPECT_EQ(result.Devices[0].ID, "uuid:renderer");
}

TEST(DiscoverDetailed, DescribesEveryLocationOnceKeepsEightErrorsAndOneDevicePerId) {
  const std::uint32_t source = ip(127, 42, 0, 1);
  FakeDescriber describer;
  std::vector<std::string> replies;
  for (int i = 0; i < 10; ++i)
    replies.push_back(reply("LOCATION: http://127.0.0.1:9/broken-" + std::to_string(i) + ".xml"));
  replies.push_back(reply("LOCATION: http://127.0.0.1:9/root.xml"));
  replies.push_back(reply("LOCATION: http://127.0.0.1:9/again.xml"));  // the same device at a second address
  replies.push_back(reply("x-LOCATION: \"http://127.0.0.1:9/other.xml\""));
  describer.ids["http://127.0.0.1:9/root.xml"] = "uuid:tv";
  describer.ids["http://127.0.0.1:9/again.xml"] = "uuid:tv";
  describer.ids["http://127.0.0.1:9/other.xml"] = "uuid:box";
  FakeResponder responder({source}, [&](const std::string& search) {
    return targetOf(search) == "upnp:rootdevice" ? replies : std::vector<std::string>{};
  });
  ASSERT_EQ(responder.setupError(), "");

  DiscoverySteps steps;
  steps.interfaces = [&]() -> util::Result<std::vector<localIPv4Interface>> {
    return std::vector<localIPv4Interface>{{source, std::nullopt}};
  };
  steps.describe = describer.function();
  DiscoveryResult result = DiscoverDetailed(900ms, steps);

  EXPECT_EQ(result.Diagnostics.Responses, 26);  // 13 replies to each of the two rootdevice searches
  EXPECT_EQ(result.Diagnostics.Locations, 13);
  std::multiset<std::string> calls(describer.calls.begin(), describer.calls.end());
  EXPECT_EQ(calls.size(), 13u);
  EXPECT_EQ(std::set<std::string>(calls.begin(), calls.end()).size(), 13u);
  ASSERT_EQ(result.Diagnostics.DescriptionErrors.size(), 8u);
  for (const auto& e : result.Diagnostics.DescriptionErrors) {
    EXPECT_TRUE(e.starts_with("http://127.0.0.1:9/broken-") &&
                e.ends_with(".xml: dial tcp: connection refused"))
        << e;
  }
  std::multiset<std::string> ids;
  for (const auto& d : result.Devices) ids.insert(d.ID);
  EXPECT_EQ(ids, (std::multiset<std::string>{"uuid:box", "uuid:tv"}));
}

// A renderer that answers some searches with an error status: those answers count as responses but their
// locations are not described; its 200 answers are.
TEST(DiscoverDetailed, IgnoresTheLocationsOfAnswersWhoseStatusIsNot200) {
  const std::uint32_t source = ip(127, 44, 0, 1);
  const std::string good = "http://127.0.0.1:9/renderer.xml";
  const std::string notFound = "http://127.0.0.1:9/not-found.xml";
  const std::string failed = "http://127.0.0.1:9/failed.xml";
  auto answer = [](std::string_view status, const std::string& location) {
    return "HTTP/1.1 " + std::string(status) + "\r\nEXT:\r\nLOCATION: " + location + "\r\n\r\n";
  };
  FakeResponder responder({source}, [&](const std::string& search) {
    if (targetOf(search) != "upnp:rootdevice") return std::vector<std::string>{};
    return std::vector<std::string>{answer("404 Not Found", notFound), answer("500", failed),
                                    answer("200 OK", good), answer("404 Not Found", good)};
  });
  ASSERT_EQ(responder.setupError(), "");
  FakeDescriber describer;
  describer.ids[good] = "uuid:renderer";
  describer.ids[notFound] = "uuid:not-found";
  describer.ids[failed] = "uuid:failed";
  DiscoverySteps steps;
  steps.interfaces = [&]() -> util::Result<std::vector<localIPv4Interface>> {
    return std::vector<localIPv4Interface>{{source, std::nullopt}};
  };
  steps.describe = describer.function();
  DiscoveryResult result = DiscoverDetailed(900ms, steps);

  EXPECT_EQ(result.Diagnostics.Responses, 8);  // four answers to each of the two rootdevice searches
  EXPECT_EQ(result.Diagnostics.Locations, 1);
  EXPECT_EQ(describer.calls, std::vector<std::string>{good});
  ASSERT_EQ(result.Devices.size(), 1u);
  EXPECT_EQ(result.Devices[0].ID, "uuid:renderer");
}

TEST(DiscoverDetailed, DescribesAtMostFortyLocationsAndReportsNothingWhenNobodyAnswers) {
  const std::uint32_t busy = ip(127, 43, 0, 1), quiet = ip(127, 43, 0, 2);
  FakeDescriber describer;
  std::vector<std::string> replies;
  for (int i = 0; i < 45; ++i) {
    std::string location = "http://127.0.0.1:9/d" + std::to_string(i) + ".xml";
    replies.push_back(reply("Location: " + location));
    describer.ids[location] = "uuid:" + std::to_string(i);
  }
  FakeResponder responder({busy}, [&](const std::string& search) {
    return targetOf(search) == "ssdp:all" ? replies : std::vector<std::string>{};
  });
  ASSERT_EQ(responder.setupError(), "");
  DiscoverySteps steps;
  steps.interfaces = [&]() -> util::Result<std::vector<localIPv4Interface>> {
    return std::vector<localIPv4Interface>{{busy, std::nullopt}};
  };
  steps.describe = describer.function();
  DiscoveryResult many = DiscoverDetailed(1s, steps);
  EXPECT_EQ(many.Diagnostics.Responses, 90);
  EXPECT_EQ(many.Diagnostics.Locations, 45);
  EXPECT_EQ(describer.calls.size(), 40u);
  EXPECT_EQ(many.Devices.size(), 40u);

  steps.interfaces = [&]() -> util::Result<std::vector<localIPv4Interface>> {
    return std::vector<localIPv4Interface>{{quiet, std::nullopt}};
  };
  DiscoveryResult none = DiscoverDetailed(1s, steps);
  EXPECT_TRUE(none.Devices.empty());
  EXPECT_EQ(none.Diagnostics, DiscoveryDiagnostics{});
  EXPECT_EQ(util::dumpJson(toJson(none.Diagnostics)), R"({"responses":0,"locations":0})");
}

}  // namespace
}  // namespace marrowlight::dlna
