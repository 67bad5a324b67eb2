// The pure parts of SSDP discovery: datagram text, search-time clamp, interface selection and broadcast
// addresses, reply parsing (real renderer replies and hostile ones), the diagnostics' JSON form.
#include "dlna/discovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "support/test_paths.hpp"
#include "util/json.hpp"

namespace marrowlight::dlna {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Puts the first octet in the top byte, so ip(192, 168, 1, 20) is 0xC0A80114. Addresses and masks
// built this way line up bit for bit. Each argument must fit in 0 to 255, as a larger one would
// spill into the octet to its left.
constexpr std::uint32_t ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

TEST(DiscoveryPacket, IsTheExactMSearchText) {
  // The whole datagram is compared as one string, so the header order, the CRLF line ends and the
  // empty line that closes the header block are all pinned. The argument shows up only in the ST
  // line.
  EXPECT_EQ(discoveryPacket("urn:schemas-upnp-org:device:MediaRenderer:1"),
            "M-SEARCH * HTTP/1.1\r\n"
            "HOST: 239.255.255.250:1900\r\n"
            "MAN: \"ssdp:discover\"\r\n"
            "MX: 3\r\n"
            "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
            "USER-AGENT: Windows/10.0 UPnP/1.1 Marrowlight/0.2\r\n"
            "CPFN.UPNP.ORG: Marrowlight\r\n"
            "\r\n");
  EXPECT_EQ(kSearchTargets.front(), "urn:schemas-upnp-org:device:MediaRenderer:1");
  EXPECT_EQ(kSearchTargets.back(), "ssdp:all");
}

TEST(ClampSearchTime, KeepsTheSearchBetweenNineTenthsAndSixSeconds) {
  struct Case {
    util::Clock::duration in;
    util::Clock::duration want;
  };
  // Each bound is tried on the value itself and just outside it: 899ms is raised to 900ms and
  // 6001ms is cut to 6s, while 900ms and 6s pass unchanged. A negative time ends at the lower
  // bound, as zero does.
  const Case cases[] = {
      {-1s, 900ms}, {0s, 900ms}, {899ms, 900ms}, {900ms, 900ms}, {4s, 4s}, {6s, 6s}, {6001ms, 6s}, {10s, 6s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clampSearchTime(c.in), c.want)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.in).count();
  }
}

TEST(DirectedBroadcast, OnlyForCanonicalMasksOfSixteenToThirtyOneBits) {
  struct Case {
    std::uint32_t address, mask;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {ip(192, 168, 1, 20), ip(255, 255, 255, 0), ip(192, 168, 1, 255)},
      {ip(10, 1, 2, 3), ip(255, 255, 0, 0), ip(10, 1, 255, 255)},       // /16: the widest with a broadcast
      {ip(10, 77, 0, 1), ip(255, 255, 255, 254), ip(10, 77, 0, 1)},     // /31
      {ip(172, 16, 5, 4), ip(255, 255, 255, 192), ip(172, 16, 5, 63)},  // /26
      {ip(10, 1, 2, 3), ip(255, 254, 0, 0), std::nullopt},              // /15
      {ip(10, 1, 2, 3), ip(255, 0, 0, 0), std::nullopt},                // /8
      {ip(10, 1, 2, 3), ip(255, 255, 255, 255), std::nullopt},          // /32: a single host
      {ip(10, 1, 2, 3), 0, std::nullopt},                               // no mask
      {ip(10, 1, 2, 3), ip(255, 255, 0, 255), std::nullopt},            // not a run of ones
      {ip(10, 1, 2, 3), ip(0, 255, 255, 255), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(directedBroadcast(c.address, c.mask), c.want) << std::hex << c.address << " / " << c.mask;
  }
}

TEST(UsableInterfaces, SkipsDownLoopbackAndLinkLocalAndKeepsEveryOtherAddressInOrder) {
  // Multicast is true for every entry and broadcast is the opposite of loopback, so the entries
  // differ only in name, address, mask, up and loopback.
  auto entry = [](std::string name, std::uint32_t address, std::uint32_t mask, bool up, bool loopback) {
    platform::InterfaceAddress a;
    a.name = std::move(name);
    a.address = address;
    a.netmask = mask;
    a.up = up;
    a.loopback = loopback;
    a.multicast = true;
    a.broadcast = !loopback;
    return a;
  };
  // The loopback flag and the 127 range are tested apart: dummy0 has a 127 address without the
  // flag, and lo2 has the flag on an ordinary address. Neither may get through.
  const std::vector<platform::InterfaceAddress> listed = {
      entry("lo", ip(127, 0, 0, 1), ip(255, 0, 0, 0), true, true),
      entry("eth0", ip(192, 168, 1, 20), ip(255, 255, 255, 0), true, false),
      entry("eth0", ip(10, 1, 2, 3), ip(255, 0, 0, 0), true, false),          // second address, /8
      entry("eth1", ip(192, 168, 9, 9), ip(255, 255, 255, 0), false, false),  // down
      entry("eth2", ip(169, 254, 3, 4), ip(255, 255, 0, 0), true, false),     // link-local
      entry("dummy0", ip(127, 1, 2, 3), ip(255, 255, 255, 0), true, false),   // loopback range elsewhere
      entry("wg0", ip(10, 9, 0, 2), ip(255, 255, 255, 255), true, false),     // /32
      entry("eth3", ip(169, 253, 1, 1), ip(255, 255, 0, 0), true, false),     // just outside 169.254/16
      entry("lo2", ip(10, 8, 0, 1), ip(255, 255, 255, 0), true, true),        // loopback adapter
  };
  // An address whose mask gives no broadcast, here the /8 and the /32, is kept with nullopt
  // instead of being dropped. Both eth0 addresses appear, since selection goes by address and not
  // by interface name.
  const std::vector<localIPv4Interface> want = {
      {ip(192, 168, 1, 20), ip(192, 168, 1, 255)},
      {ip(10, 1, 2, 3), std::nullopt},
      {ip(10, 9, 0, 2), std::nullopt},
      {ip(169, 253, 1, 1), ip(169, 253, 255, 255)},
  };
  EXPECT_EQ(usableInterfaces(listed), want);
}

TEST(ParseHeaders, LowerCasesNamesTrimsValuesSkipsTheFirstLineAndKeepsTheLastRepeat) {
  // A line splits at its first colon, so the colons in the URL stay in the value. The two
  // spellings of location fold into one key and b.xml replaces a.xml. Ext has nothing after its
  // colon but still gets an entry with an empty value.
  auto headers = parseHeaders(
      "HTTP/1.1 200 OK: first line: never a header\r\n"
      "  Cache-Control :  max-age=1800 \r\n"
      "LOCATION: http://10.0.0.2:49494/a.xml\r\n"
      "no colon on this line\r\n"
      "Ext:\n"  // LF alone ends a line too
      "location: http://10.0.0.2:49494/b.xml\r\n"
      "\r\n");
  const std::map<std::string, std::string> want = {
      {"cache-control", "max-age=1800"},
      {"ext", ""},
      {"location", "http://10.0.0.2:49494/b.xml"},
  };
  EXPECT_EQ(headers, want);
  EXPECT_TRUE(parseHeaders("").empty());
  // Without a line end the whole text is the first line, which is skipped even though it looks
  // like a header.
  EXPECT_TRUE(parseHeaders("LOCATION: http://only-a-first-line/").empty());
}

TEST(ResponseLocation, TakesTheFirstNonEmptyLocationHeaderInAnyCaseAndStripsQuotesAndBrackets) {
  struct Case {
    const char* reply;
    const char* want;
  };
  // Blanks, quotes and brackets come off in any mix and order, not as one matching pair: the third
  // case has a quote, a space and a bracket in front of the URL. The NOTIFY case passes because
  // the first line plays no part here; datagramLocation is what looks at the status.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.2/d.xml\r\n\r\n", "http://10.0.0.2/d.xml"},
      {"HTTP/1.1 200 OK\r\nlOcAtIoN:<http://10.0.0.2/d.xml>\r\n\r\n", "http://10.0.0.2/d.xml"},
      {"HTTP/1.1 200 OK\r\nLocation: \" <http://10.0.0.2/d.xml> \"\t\r\n\r\n", "http://10.0.0.2/d.xml"},
      {"HTTP/1.1 200 OK\r\nX-LOCATION: http://10.0.0.3/x.xml\r\n\r\n", "http://10.0.0.3/x.xml"},
      {"HTTP/1.1 200 OK\r\nDevice-Location: http://10.0.0.4/y.xml\r\n\r\n", "http://10.0.0.4/y.xml"},
      // "location" wins over the others; an empty one (after trimming) gives way to the next.
      {"HTTP/1.1 200 OK\r\nx-location: http://b/\r\nlocation: http://a/\r\n\r\n", "http://a/"},
      {"HTTP/1.1 200 OK\r\nlocation: <\"\">\r\ndevice-location: http://c/\r\n\r\n", "http://c/"},
      {"HTTP/1.1 200 OK\r\nUSN: uuid:1::upnp:rootdevice\r\nST: upnp:rootdevice\r\n\r\n", ""},
      {"NOTIFY * HTTP/1.1\r\nLOCATION: http://10.0.0.5/n.xml\r\nNTS: ssdp:alive\r\n\r\n",
       "http://10.0.0.5/n.xml"},
  };
  // The headers arrive as a map sorted by name, so their order in the datagram is lost. The choice
  // among the three location names therefore has to be a fixed preference.
  for (const auto& c : cases) EXPECT_EQ(responseLocation(parseHeaders(c.reply)), c.want) << c.reply;
}

// The replies that gmediarender and rygel sent to our searches: every reply names one of the two renderers.
TEST(ResponseLocation, ReadsEveryRealRendererReply) {
  std::ifstream in(testing::sharedDir() + "/peers/renderer/fixtures/ssdp-replies.txt", std::ios::binary);
  ASSERT_TRUE(in) << "fixture missing";
  std::vector<std::string> replies;
  std::string line;
  // A "--- reply from" line opens a new reply, and later lines are added to it with CRLF put back.
  // Lines before the first marker are dropped, because back() needs a non-empty vector.
  while (std::getline(in, line)) {
    if (line.starts_with("--- reply from")) {
      replies.emplace_back();
    } else if (line.starts_with("###")) {
      continue;
    } else if (!replies.empty()) {
      replies.back() += line + "\r\n";
    }
  }
  ASSERT_GE(replies.size(), 10u);
  std::set<std::string> locations;
  for (const auto& reply : replies) {
    auto location = responseLocation(parseHeaders(reply));
    EXPECT_FALSE(location.empty()) << reply;
    // Repeated answers collapse in the set, so the comparison below checks which distinct
    // locations occur and not how often.
    locations.insert(location);
  }
  const std::set<std::string> want = {"http://10.77.0.2:49494/description.xml",
                                      "http://10.77.0.2:49495/bb364ce4-a850-42fc-a647-929577cd42a8.xml"};
  EXPECT_EQ(locations, want);
}

// Answers with a status other than 200 offer nothing; a datagram that is no answer keeps its location.
TEST(DatagramLocation, TakesTheLocationOfOkAnswersOnly) {
  struct Case {
    std::string firstLine;
    bool counts;
  };
  // The status has to be the second word and exactly 200, so 20, 2000 and even 204 are refused.
  // Spaces and tabs in any number separate the words, and the protocol name may be in lower case.
  // "HTTP/1.1" alone still counts as an answer and is refused for having no status.
  const Case cases[] = {
      {"HTTP/1.1 200 OK", true},
      {"HTTP/1.1 200", true},
      {"HTTP/1.0 200 OK", true},
      {"http/1.1  200\tOK", true},
      {"HTTP/1.1 404 Not Found", false},
      {"HTTP/1.1 500", false},
      {"HTTP/1.1 500 Internal Server Error", false},
      {"HTTP/1.1 503 Service Unavailable", false},
      {"HTTP/1.1 204 No Content", false},
      {"HTTP/1.1 2000 OK", false},
      {"HTTP/1.1 20", false},
      {"HTTP/1.1", false},
      {"HTTP/1.1 OK 200", false},
      {"NOTIFY * HTTP/1.1", true},
  };
  for (const auto& c : cases) {
    // Both line ends matter for "HTTP/1.1 200", where the status is the last word: neither the CR
    // nor the LF may become part of it.
    for (const char* end : {"\r\n", "\n"}) {
      const std::string datagram = c.firstLine + end + "LOCATION: http://10.0.0.2/d.xml" + end + end;
      EXPECT_EQ(datagramLocation(datagram), c.counts ? "http://10.0.0.2/d.xml" : "") << c.firstLine;
    }
  }
  EXPECT_EQ(datagramLocation(""), "");
  // The status is accepted, but no header follows, so the result is still empty.
  EXPECT_EQ(datagramLocation("HTTP/1.1 200 OK"), "");
}

TEST(ResponseLocation, SurvivesHostileDatagrams) {
  // A full-size datagram of binary junk with a location buried in its middle.
  std::mt19937 rng(7);
  std::string junk(30000, '\0');
  // The cast keeps the low byte of each draw, so the junk can hold line ends, colons and NULs and
  // may form header lines of its own. The CRLF in front of LOCATION below closes whatever line the
  // junk left open.
  for (char& c : junk) c = static_cast<char>(rng());
  std::string datagram = "HTTP/1.1 200 OK\r\n" + junk + "\r\nLOCATION: <http://10.0.0.9/d.xml>\r\n" + junk;
  datagram.resize(kDatagramBufferBytes, ':');
  EXPECT_EQ(responseLocation(parseHeaders(datagram)), "http://10.0.0.9/d.xml");

  // Tens of thousands of header lines, NUL bytes in names and values, bare CRs.
  std::string many = "HTTP/1.1 200 OK\r\n";
  while (many.size() < kDatagramBufferBytes) many += "a:\r\n";
  // Every line repeats the name "a", so thousands of lines leave a single entry.
  EXPECT_EQ(parseHeaders(many).size(), 1u);
  // The s suffix keeps the NULs, where a plain literal would end at the first one. The name here
  // is "location", NUL, "x", which matches no location header. A bare CR ends no line, so the
  // later X-Location is only part of that header's value.
  EXPECT_EQ(responseLocation(parseHeaders("X\nlocation\0x: \"<>\"\r\rX-Location:\0\"<"s)), "");
  EXPECT_EQ(responseLocation(parseHeaders("X\nX-Location: <a\0b>"s)), "a\0b"s);

  // Random mixes of header fragments: whatever comes back is trimmed and on one line.
  const std::string fragments[] = {"\r\n",
                                   "\n",
                                   "\r",
                                   ":",
                                   " ",
                                   "\t",
                                   "\"",
                                   "<",
                                   ">",
                                   "location",
                                   "LOCATION",
                                   "x-location",
                                   "Device-Location",
                                   "http://h/",
                                   std::string(1, '\0'),
                                   "\xff"};
  // Both bounds are inclusive, hence the minus one.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(fragments) - 1);
  for (int i = 0; i < testing::fuzzIterations(); ++i) {
    std::string text;
    for (int n = 0; n < 24; ++n) text += fragments[pick(rng)];
    std::string location = responseLocation(parseHeaders(text));
    // Empty is a valid outcome, for example when the mix has no LF and is all first line. It must
    // be skipped before front() and back(), which need at least one character.
    if (location.empty()) continue;
    EXPECT_EQ(location.find_first_of("\n"), std::string::npos) << text;
    EXPECT_EQ(std::string(" \t\"<>").find(location.front()), std::string::npos) << text;
    EXPECT_EQ(std::string(" \t\"<>").find(location.back()), std::string::npos) << text;
  }
}

TEST(DiscoveryDiagnostics, JsonLeavesOutAnEmptyErrorList) {
  // With no errors the descriptionErrors key is left out instead of holding an empty array, while
  // the two counts are written even when they are 0.
  DiscoveryDiagnostics none{.Responses = 0, .Locations = 0, .DescriptionErrors = {}};
  EXPECT_EQ(util::dumpJson(toJson(none)), R"({"responses":0,"locations":0})");
  DiscoveryDiagnostics some{.Responses = 14, .Locations = 2, .DescriptionErrors = {"http://x/: boom"}};
  EXPECT_EQ(util::dumpJson(toJson(some)),
            R"({"responses":14,"locations":2,"descriptionErrors":["http://x/: boom"]})");
}

}  // namespace
}  // namespace marrowlight::dlna
