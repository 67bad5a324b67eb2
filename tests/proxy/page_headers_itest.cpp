// Measuring an HLS source's length against the in-process test origin.
#include "proxy/page_headers.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/test_origin.hpp"
#include "util/context.hpp"

namespace marrowlight::proxy {
namespace {

using testing::Route;
using testing::TestOrigin;
using namespace std::chrono_literals;

// The three entries add up to 6.0 + 6.0 + 3.5 = 15.5 seconds, the length expected wherever the
// probe succeeds. The closing ENDLIST tag matters: a list without it counts as live and measures
// 0.
constexpr const char* kMediaList =
    "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXTINF:6.0,\ns1.ts\n#EXTINF:6.0,\ns2.ts\n#EXTINF:3.5,\ns3.ts\n"
    "#EXT-X-ENDLIST\n";

// The variant under test is listed last, after low.m3u8, because the probe follows the last
// variant of a master list. A recorded request for low.m3u8 would mean it had followed the first.
std::string masterOf(const std::string& variant) {
  return "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=500000\nlow.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=2000000\n" + variant +
         "\n";
}

Route playlist(std::string body) {
  return Route{.contentType = "application/vnd.apple.mpegurl", .body = std::move(body)};
}

class ProbeTest : public ::testing::Test {
 protected:
  // Nothing cancels the background context passed here, so the probe has to end by its own rules.
  double probe(const std::string& path) {
    model::Media media;
    media.Kind = "hls-transcode";
    media.URL = origin_.url(path);
    return probeHLSDuration(util::Context::background(), media);
  }

  // GoogleTest builds a new fixture object for each test, so routes and recorded requests start
  // empty and the request counts below belong to one test alone.
  TestOrigin origin_;
};

TEST_F(ProbeTest, MasterThenVariantThenMediaList) {
  origin_.route("/hls/master.m3u8", playlist(masterOf("v/variant.m3u8")));
  // The variant is itself a master list, one directory deeper. Its ../media/index.m3u8 has to be
  // resolved against /hls/v/, giving /hls/media/index.m3u8, and not against the first playlist's
  // address.
  origin_.route("/hls/v/variant.m3u8", playlist(masterOf("../media/index.m3u8")));
  origin_.route("/hls/media/index.m3u8", playlist(kMediaList));
  EXPECT_DOUBLE_EQ(probe("/hls/master.m3u8"), 15.5);
  EXPECT_TRUE(origin_.requestsFor("/hls/low.m3u8").empty());
  EXPECT_EQ(origin_.requestsFor("/hls/media/index.m3u8").size(), 1u);
}

// media.m3u8 has a route under /moved/ only. Resolved against the address first asked for, it
// would become /media.m3u8, which the origin does not serve, and the result would be 0.
TEST_F(ProbeTest, RelativeVariantsResolveAgainstTheUrlAfterRedirects) {
  origin_.route("/entry.m3u8", Route{.redirectTo = "/moved/master.m3u8"});
  origin_.route("/moved/master.m3u8", playlist(masterOf("media.m3u8")));
  origin_.route("/moved/media.m3u8", playlist(kMediaList));
  EXPECT_DOUBLE_EQ(probe("/entry.m3u8"), 15.5);
}

// Three playlists are the most one probe fetches: l1, l2 and l3 are read, but the variant that l3
// names is not. The list behind it would measure 15.5, so the 0 comes from the depth limit.
TEST_F(ProbeTest, AThirdLevelIsNotFetched) {
  origin_.route("/l1.m3u8", playlist(masterOf("l2.m3u8")));
  origin_.route("/l2.m3u8", playlist(masterOf("l3.m3u8")));
  origin_.route("/l3.m3u8", playlist(masterOf("media.m3u8")));
  origin_.route("/media.m3u8", playlist(kMediaList));
  EXPECT_EQ(probe("/l1.m3u8"), 0);
  EXPECT_EQ(origin_.requestsFor("/l3.m3u8").size(), 1u);
  EXPECT_TRUE(origin_.requestsFor("/media.m3u8").empty());
}

TEST_F(ProbeTest, PlaylistSizeLimit) {
  // A complete list padded with a comment block to exactly the limit is measured; one byte more is not.
  auto padded = [](std::size_t size) {
    std::string text = kMediaList;
    // A filler line takes 1001 bytes with its line feed. Padding with many such lines, not one
    // huge line, keeps the line length limit out of a test about total size.
    std::string line(1000, '#');
    while (text.size() + line.size() + 1 < size) text += line + "\n";
    // The loop leaves between 1 and 1001 bytes to fill, so the count of # characters cannot go
    // below zero and the text ends at exactly the requested size.
    text += std::string(size - text.size() - 1, '#') + "\n";
    return text;
  };
  const std::string atLimit = padded(kMaxPlaylistBytes);
  const std::string overLimit = padded(kMaxPlaylistBytes + 1);
  ASSERT_EQ(atLimit.size(), kMaxPlaylistBytes);
  ASSERT_EQ(overLimit.size(), kMaxPlaylistBytes + 1);
  origin_.route("/at.m3u8", playlist(atLimit));
  // The media list stands complete at the start of the body, so a probe that parsed the first part
  // of an oversized answer would still report 15.5. Zero shows that the whole answer is refused.
  origin_.route("/over.m3u8", playlist(overLimit));
  // A chunked answer announces no total length, so here the limit has to be enforced while the
  // body is being read.
  origin_.route("/over-chunked.m3u8", Route{.body = overLimit, .chunked = true});
  EXPECT_DOUBLE_EQ(probe("/at.m3u8"), 15.5);
  EXPECT_EQ(probe("/over.m3u8"), 0);
  EXPECT_EQ(probe("/over-chunked.m3u8"), 0);
}

TEST_F(ProbeTest, FailedFetchesGiveZero) {
  origin_.route("/master.m3u8", playlist(masterOf("missing.m3u8")));
  // The body is a valid list worth 15.5 seconds, so only a check of the status can give 0.
  origin_.route("/error.m3u8", Route{.status = 500, .body = kMediaList});
  origin_.route("/cut.m3u8", Route{.body = kMediaList, .truncateAfter = 20});
  origin_.route("/live.m3u8", playlist("#EXTM3U\n#EXTINF:6,\na.ts\n"));
  EXPECT_EQ(probe("/master.m3u8"), 0);  // the variant answers 404
  EXPECT_EQ(origin_.requestsFor("/missing.m3u8").size(), 1u);
  EXPECT_EQ(probe("/error.m3u8"), 0);
  EXPECT_EQ(probe("/cut.m3u8"), 0);
  EXPECT_EQ(probe("/live.m3u8"), 0);
}

TEST_F(ProbeTest, SendsThePageHeadersThatMayPassOnEveryFetch) {
  origin_.route("/master.m3u8", playlist(masterOf("media.m3u8")));
  origin_.route("/media.m3u8", playlist(kMediaList));
  model::Media media;
  media.URL = origin_.url("/master.m3u8");
  media.Headers = {{"cookie", "sid=42"},
                   {"Referer", "https://page.example/watch"},
                   {"User-Agent", "PageAgent/1.0"},
                   {"X-Page", "1"}};
  EXPECT_DOUBLE_EQ(probeHLSDuration(util::Context::background(), media), 15.5);

  auto seen = origin_.requests();
  // The exact count comes first: with no recorded requests the loop below would check nothing and
  // still pass.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& request : seen) {
    SCOPED_TRACE(request.target);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.headers.get("Cookie"), "sid=42");
    EXPECT_EQ(request.headers.get("Referer"), "https://page.example/watch");
    // The page supplied PageAgent/1.0, but the source sees the proxy's own agent string.
    EXPECT_EQ(request.headers.get("User-Agent"), kUserAgent);
    EXPECT_FALSE(request.headers.has("X-Page"));
  }
}

TEST_F(ProbeTest, AStalledOriginEndsAtTheDeadline) {
  origin_.route("/stall.m3u8", Route{.body = kMediaList, .stallAfter = 10});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe("/stall.m3u8"), 0);
  // Only a bound far above the probe's own deadline: the point is that it returns at all.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST_F(ProbeTest, ACancelledCallerEndsTheProbe) {
  origin_.route("/slow.m3u8", Route{.body = kMediaList, .headerDelay = 60s});
  util::Context ctx = util::Context::background().withCancel();
  // Cancelling before the call keeps the test free of timing between threads: the probe meets a
  // context that has already ended.
  ctx.cancel();
  model::Media media;
  media.URL = origin_.url("/slow.m3u8");
  EXPECT_EQ(probeHLSDuration(ctx, media), 0);
}

}  // namespace
}  // namespace marrowlight::proxy
