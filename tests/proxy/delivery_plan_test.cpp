// The delivery plan: one decision per media of how it is served, which the proxy, the host and the cast
// sequence all read.
#include "proxy/delivery_plan.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "model/content_features.hpp"

namespace marrowlight::proxy {
namespace {

using model::directContentFeatures;
using model::liveContentFeatures;
using model::transcodedContentFeatures;

// The mode follows from the kind together with target, subtitles and duration. A video capture of
// 120 s becomes capture-seekable with the transcoded features, while the same capture with
// duration 0 stays capture and gets the live ones. A subtitle cue turns both a tab capture and a
// progressive file into subtitle-transcode, but text of white space alone leaves the file
// progressive and direct.
TEST(DeliveryPlan, CastModePicksTheContentFeatures) {
  struct Case {
    const char* kind;
    const char* target;
    const char* subtitles;
    double duration;
    const char* mode;
    std::string_view features;
  };
  // The last two rows fix the fallback: kinds match by exact case, so Capture and the empty kind
  // pass through unchanged as the mode and get the direct features.
  const Case cases[] = {
      {"capture", "video", "", 120, "capture-seekable", transcodedContentFeatures},
      {"capture", "video", "", 0, "capture", liveContentFeatures},
      {"capture", "tab", "1\n00:00:01,000 --> 00:00:02,000\nhi\n", 0, "subtitle-transcode",
       transcodedContentFeatures},
      {"progressive", "", "  \n\t", 60, "progressive", directContentFeatures},
      {"progressive", "", "1\n00:00:01,000 --> 00:00:02,000\nhi\n", 60, "subtitle-transcode",
       transcodedContentFeatures},
      {"split", "", "", 0, "split", transcodedContentFeatures},
      {"hls-transcode", "", "", 0, "hls-transcode", transcodedContentFeatures},
      {"hls", "", "", 0, "hls", directContentFeatures},
      {"segments", "", "", 0, "segments", directContentFeatures},
      {"Capture", "", "", 0, "Capture", directContentFeatures},
      {"", "", "", 0, "", directContentFeatures},
  };
  for (const Case& c : cases) {
    model::Media m;
    m.Kind = c.kind;
    m.CaptureTarget = c.target;
    m.SubtitleText = c.subtitles;
    m.Duration = c.duration;
    const model::DeliveryPlan plan = planDelivery(m);
    EXPECT_EQ(plan.mode, c.mode) << c.kind;
    EXPECT_EQ(plan.contentFeatures, c.features) << c.kind;
    // A lookup by the mode string alone has to agree with the plan, or a reader that holds only
    // the mode would announce other features.
    EXPECT_EQ(model::contentFeaturesForMode(c.mode), c.features) << c.kind;
  }
}

TEST(DeliveryPlan, RoutesAndWhatNeedsFFmpeg) {
  struct Case {
    const char* kind;
    const char* delivery;
    bool subtitles;
    const char* route;
    // The comparator is part of the set's type, and two sets compare equal only when their types
    // match, so this has to stay the type of plan.routes.
    std::set<std::string, std::less<>> routes;
    bool live;
    bool needsFFmpeg;
    model::SourceShape source;
  };
  using enum model::SourceShape;
  // Direct delivery empties the route but keeps the set: a progressive file gives no route and
  // {stream}. A subtitle cue overrides direct, so the same file then gets media-transcode, with
  // hls also in its set, and becomes live and dependent on FFmpeg.
  const Case cases[] = {
      {"progressive", "", false, "stream", {"stream"}, false, false, kFile},
      {"progressive", "direct", false, "", {"stream"}, false, false, kFile},
      {"progressive", "direct", true, "media-transcode", {"media-transcode", "hls"}, true, true, kFile},
      {"hls", "", false, "hls", {"hls"}, false, false, kPlaylist},
      {"hls", "direct", false, "", {"hls"}, false, false, kPlaylist},
      {"hls", "", true, "hls-transcode", {"hls-transcode", "hls"}, true, true, kPlaylist},
      {"hls-transcode", "", false, "hls-transcode", {"hls-transcode", "hls"}, true, true, kPlaylist},
      {"split", "direct", false, "transcode", {"transcode", "hls"}, true, true, kByAddress},
      {"segments", "", false, "segments", {"segments"}, false, false, kByAddress},
      {"segments",
       "",
       true,
       "segments-transcode",
       {"segments-transcode", "segments"},
       true,
       true,
       kByAddress},
      {"Progressive", "", false, "", {}, false, false, kByAddress},
  };
  for (const Case& c : cases) {
    // Kinds repeat between rows, so the trace names all three inputs to tell a failing row apart.
    SCOPED_TRACE(std::string(c.kind) + " " + c.delivery + (c.subtitles ? " with subtitles" : ""));
    model::Media m;
    m.Kind = c.kind;
    m.URL = "https://cdn.example/v/file";
    m.DeliveryMode = c.delivery;
    if (c.subtitles) m.SubtitleText = "1\n00:00:01,000 --> 00:00:02,000\nhi\n";
    const model::DeliveryPlan plan = planDelivery(m);
    EXPECT_EQ(plan.route, c.route);
    EXPECT_EQ(plan.routes, c.routes);
    EXPECT_EQ(plan.live, c.live);
    EXPECT_EQ(plan.needsFFmpeg, c.needsFFmpeg);
    EXPECT_EQ(plan.source, c.source);
    EXPECT_EQ(plan.subtitles, c.subtitles);
    EXPECT_FALSE(plan.capture);
  }
}

TEST(DeliveryPlan, CapturesOfAVideoElementAreLive) {
  model::Media m;
  m.Kind = "capture";
  m.CaptureTarget = "video";
  EXPECT_TRUE(planDelivery(m).live);
  EXPECT_TRUE(planDelivery(m).capture);
  // Only the target changes, which shows that live and needsFFmpeg are separate answers: a tab
  // capture is not live here yet still needs FFmpeg.
  m.CaptureTarget = "tab";
  EXPECT_FALSE(planDelivery(m).live);
  EXPECT_TRUE(planDelivery(m).needsFFmpeg);
  EXPECT_EQ(planDelivery(m).route, "capture");
}

}  // namespace
}  // namespace marrowlight::proxy
