// Saving HLS through the start operation, from a real HTTP origin on 127.0.0.1: encrypted segments joined
// in-process, the key cache, where the page's credentials go, and the ways a save fails, all without FFmpeg;
// then HLS made by the real FFmpeg (and openssl), saved with and without it and checked with ffprobe.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "download/hls.hpp"
#include "support/aes.hpp"
#include "support/download_fixture.hpp"
#include "support/hls_fixtures.hpp"

namespace marrowlight::download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DownloadFixture;
using testing::Route;

model::Media hls(const std::string& url, const std::string& title) {
  model::Media m;
  m.Kind = "hls";
  m.URL = url;
  m.Title = title;
  return m;
}

// 16 bytes: the IV of a segment without an explicit one.
std::string sequenceIV(std::int64_t sequence) {
  std::string iv(16, '\0');
  for (int i = 0; i < 8; ++i) iv[15 - i] = static_cast<char>(sequence >> (8 * i));
  return iv;
}

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// 200 encrypted segments under three keys: the first 100 with a relative key and the IV from the media
// sequence, 50 with a key on another host name and an explicit IV, the last 50 clear. Gives the plain join.
std::string serveEncrypted(DownloadFixture& f, int count = 200) {
  const std::string key1 = "0123456789abcdef";
  const std::string key2 = "fedcba9876543210";
  const std::string iv2 = "ivivivivivivivi2";
  f.origin.route("/enc/k1.bin", Route{.body = key1});
  f.origin.route("/keys/k2.bin", Route{.body = key2});
  std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:7\n";
  std::string joined;
  for (int i = 0; i < count; ++i) {
    if (i == 0) playlist += "#EXT-X-KEY:METHOD=AES-128,URI=\"k1.bin\"\n";
    if (i == count / 2) {
      playlist += "#EXT-X-KEY:METHOD=AES-128,URI=\"" + f.origin.urlWithHost("localhost", "/keys/k2.bin") +
                  "\",IV=0x" + hex(iv2) + "\n";
    }
    if (i == count * 3 / 4) playlist += "#EXT-X-KEY:METHOD=NONE\n";
    const std::string plain = testing::generatedBytes(static_cast<std::uint64_t>(i) * 4099, 1000 + 37 * i);
    std::string body = plain;
    if (i < count / 2)
      body = testing::aes128Encrypt(plain, key1, sequenceIV(7 + i));
    else if (i < count * 3 / 4)
      body = testing::aes128Encrypt(plain, key2, iv2);
    const std::string name = fmt::format("s{}.ts", i);
    f.origin.route("/enc/" + name, Route{.body = body});
    playlist += "#EXTINF:2.0,\n" + name + "\n";
    joined += plain;
  }
  playlist += "#EXT-X-ENDLIST\n";
  f.origin.route("/enc/index.m3u8", Route{.body = playlist});
  return joined;
}

TEST(HlsSave, EncryptedSegmentsJoinedWithoutFFmpeg) {
  DownloadFixture f("hls-enc", false);
  const std::string joined = serveEncrypted(f);
  fs::create_directories(f.manager->root());
  std::ofstream(fs::path(f.manager->root()) / "Saved.ts") << "an earlier save";
  model::Media m = hls(f.origin.url("/enc/index.m3u8"), "Saved");
  m.Headers = std::map<std::string, std::string>{{"Cookie", "sid=secret"}, {"X-Other", "dropped"}};
  auto task = f.downloads->Start(m, 8);
  ASSERT_TRUE(task) << task.error().text();
  Task done = f.waitEnded(task->ID);
  ASSERT_EQ(done.Status, "completed") << done.Error;
  EXPECT_EQ(done.FileName, "Saved (2).ts")
      << "MPEG-TS segments without FFmpeg: a .ts file, never over another";
  EXPECT_EQ(testing::readBinary(fs::path(f.manager->root()) / "Saved.ts"), "an earlier save");
  EXPECT_TRUE(testing::readBinary(done.FilePath) == joined) << "the join is the decrypted segments in order";
  EXPECT_EQ(done.TotalSegments, 200);
  EXPECT_EQ(done.CompletedSegments, 200);
  EXPECT_EQ(done.Progress, 100);
  EXPECT_EQ(done.DownloadedBytes, static_cast<std::int64_t>(joined.size()));
  EXPECT_TRUE(f.leftovers().empty());

  // Each key is fetched once, even by eight workers needing it at the same moment; the playlist once too,
  // by the reachability check.
  const auto key1 = f.origin.requestsFor("/enc/k1.bin");
  const auto key2 = f.origin.requestsFor("/keys/k2.bin");
  EXPECT_EQ(key1.size(), 1u);
  EXPECT_EQ(key2.size(), 1u);
  EXPECT_EQ(f.origin.requestsFor("/enc/index.m3u8").size(), 1u);
  // The page's cookie goes to the playlist's host only, never to the key on another host name.
  EXPECT_EQ(f.origin.requestsFor("/enc/index.m3u8").back().headers.get("Cookie"), "sid=secret");
  EXPECT_EQ(key1.front().headers.get("Cookie"), "sid=secret");
  EXPECT_EQ(key2.front().headers.get("Cookie"), "");
  EXPECT_EQ(key2.front().headers.get("X-Other"), "");
}

TEST(HlsSave, FailuresEndFailedWithNothingLeft) {
  DownloadFixture f("hls-fail", false);
  serveEncrypted(f, 8);
  const std::string seg = "#EXTINF:2,\n" + f.origin.url("/enc/s7.ts") + "\n";
  auto playlist = [&](const std::string& path, const std::string& text) {
    f.origin.route(path, Route{.body = text});
    return f.origin.url(path);
  };
  std::string nested = playlist("/m3.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nm4.m3u8\n");
  nested = playlist("/m2.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nm3.m3u8\n");
  nested = playlist("/m1.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nm2.m3u8\n");
  const std::string subtitled = playlist("/ok.m3u8", "#EXTM3U\n" + seg + "#EXT-X-ENDLIST\n");
  const struct {
    std::string url;
    std::string error;
    std::string subtitles = "";
  } cases[] = {
      {playlist("/seg404.m3u8", "#EXTM3U\n" + seg + "#EXTINF:2,\n/enc/none.ts\n#EXT-X-ENDLIST\n"),
       "media server returned HTTP 404"},
      {playlist("/key404.m3u8",
                "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"/nokey\"\n" + seg + "#EXT-X-ENDLIST\n"),
       "media server returned HTTP 404"},
      {playlist("/page.m3u8", "<!doctype html>\n<html><body>Sign in</body></html>\n"),
       "media server did not return an HLS playlist"},
      {playlist("/live.m3u8", "#EXTM3U\n#EXTINF:2,\n/enc/s1.ts\n"),
       "live HLS streams cannot currently be saved as a complete file"},
      {nested, "HLS playlist does not contain downloadable segments"},
      {playlist("/empty.m3u8", "#EXTM3U\n#EXT-X-ENDLIST\n"),
       "HLS playlist does not contain downloadable segments"},
      {playlist("/range.m3u8", "#EXTM3U\n#EXT-X-BYTERANGE:100@0\n/enc/s1.ts\n#EXT-X-ENDLIST\n"),
       "this HLS playlist requires the FFmpeg compatibility component"},
      {playlist("/audio.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=5,AUDIO=\"a\"\nv.m3u8\n"),
       "this HLS playlist requires the FFmpeg compatibility component"},
      {playlist("/drm.m3u8", "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\n" + seg + "#EXT-X-ENDLIST\n"),
       "DRM or unsupported HLS encryption cannot be downloaded"},
      {subtitled, "subtitle embedding requires the FFmpeg compatibility component",
       "1\n00:00:00,000 --> 00:00:01,000\nhello\n"},
  };
  for (const auto& c : cases) {
    model::Media m = hls(c.url, "Broken");
    if (!c.subtitles.empty()) {
      m.SubtitleText = c.subtitles;
      m.SubtitleMode = "original";
    }
    auto task = f.downloads->Start(m, 4);
    ASSERT_TRUE(task) << c.url << ": " << task.error().text();
    Task ended = f.waitEnded(task->ID);
    EXPECT_EQ(ended.Status, "failed") << c.url;
    EXPECT_EQ(ended.Error, c.error) << c.url;
    EXPECT_FALSE(fs::exists(ended.FilePath)) << c.url;
    EXPECT_TRUE(f.leftovers().empty()) << c.url;
  }
  EXPECT_TRUE(f.origin.requestsFor("/enc/s1.ts").empty())
      << "a live playlist fails before any segment is fetched";
}

// Playlists as packagers and sites really write them save whole: a byte order mark, a segment marked
// missing (EXT-X-GAP, which the origin does not have), brackets in names, a media sequence past 2^63 (the
// IV of segments without one), a fractional BANDWIDTH on the video variant next to an audio-only one, and an
// init section encrypted under the key before its EXT-X-MAP.
TEST(HlsSave, PlaylistQuirksSaveWhole) {
  DownloadFixture f("hls-quirks", false);
  const std::string key = "k3y-of-16-bytes!";
  f.origin.route("/key.bin", Route{.body = key});
  auto piece = [](int i) {
    return testing::generatedBytes(static_cast<std::uint64_t>(i) * 7919, 700 + 13 * i);
  };
  // Serves piece i at `path`, encrypted under `iv` when one is given.
  auto serve = [&](const std::string& path, int i, const std::string& iv = "") {
    f.origin.route(path, Route{.body = iv.empty() ? piece(i) : testing::aes128Encrypt(piece(i), key, iv)});
    return piece(i);
  };
  struct Case {
    std::string name;
    std::string playlist;  // served at /<name>/index.m3u8
    std::string joined;
    std::string extension = ".ts";
  };
  std::vector<Case> cases;
  {
    Case c{"bom", "\xEF\xBB\xBF#EXTM3U\n#EXTINF:2,\na.ts\n#EXTINF:2,\nb.ts\n#EXT-X-ENDLIST\n", ""};
    c.joined = serve("/bom/a.ts", 1) + serve("/bom/b.ts", 2);
    cases.push_back(c);
  }
  {
    Case c{
        "gap",
        "#EXTM3U\n#EXTINF:2,\na.ts\n#EXT-X-GAP\n#EXTINF:2,\nmissing.ts\n#EXTINF:2,\nc.ts\n#EXT-X-ENDLIST\n",
        ""};
    c.joined = serve("/gap/a.ts", 3) + serve("/gap/c.ts", 4);
    cases.push_back(c);
  }
  {
    Case c{"brackets",
           "#EXTM3U\n#EXTINF:2,\nseg[0].ts\n#EXTINF:2,\n/brackets/[1]/seg.ts?n=[1]\n#EXT-X-ENDLIST\n", ""};
    c.joined = serve("/brackets/seg%5B0%5D.ts", 5) + serve("/brackets/%5B1%5D/seg.ts", 6);
    cases.push_back(c);
  }
  {
    Case c{"sequence",
           "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:9223372036854775808\n#EXT-X-KEY:METHOD=AES-128,URI=\"/key.bin\"\n"
           "#EXTINF:2,\na.ts\n#EXTINF:2,\nb.ts\n#EXT-X-ENDLIST\n",
           ""};
    c.joined = serve("/sequence/a.ts", 7, sequenceIV(std::numeric_limits<std::int64_t>::min())) +
               serve("/sequence/b.ts", 8, sequenceIV(std::numeric_limits<std::int64_t>::min() + 1));
    cases.push_back(c);
  }
  {
    Case c{"bandwidth",
           "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=2500000.0,RESOLUTION=640x360\nvideo.m3u8\n"
           "#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.2\"\naudio.m3u8\n",
           ""};
    f.origin.route("/bandwidth/video.m3u8", Route{.body = "#EXTM3U\n#EXTINF:2,\nv.ts\n#EXT-X-ENDLIST\n"});
    f.origin.route("/bandwidth/audio.m3u8", Route{.body = "#EXTM3U\n#EXTINF:2,\na.ts\n#EXT-X-ENDLIST\n"});
    serve("/bandwidth/a.ts", 9);
    c.joined = serve("/bandwidth/v.ts", 10);
    cases.push_back(c);
  }
  {
    const std::string iv = "init-and-segment";
    Case c{"initkey",
           "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"/key.bin\",IV=0x" + hex(iv) +
               "\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:2,\ns0.m4s\n#EXTINF:2,\ns1.m4s\n#EXT-X-ENDLIST\n",
           "", ".mp4"};
    c.joined = serve("/initkey/init.mp4", 11, iv) + serve("/initkey/s0.m4s", 12, iv) +
               serve("/initkey/s1.m4s", 13, iv);
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    f.origin.route("/" + c.name + "/index.m3u8", Route{.body = c.playlist});
    auto task = f.downloads->Start(hls(f.origin.url("/" + c.name + "/index.m3u8"), c.name), 4);
    ASSERT_TRUE(task) << c.name << ": " << task.error().text();
    Task done = f.waitEnded(task->ID);
    ASSERT_EQ(done.Status, "completed") << c.name << ": " << done.Error;
    EXPECT_EQ(done.FileName, c.name + c.extension);
    EXPECT_TRUE(testing::readBinary(done.FilePath) == c.joined)
        << c.name << ": the join is every piece, plain";
    EXPECT_TRUE(f.leftovers().empty()) << c.name;
  }
  EXPECT_TRUE(f.origin.requestsFor("/gap/missing.ts").empty()) << "a gap is not fetched";
  EXPECT_TRUE(f.origin.requestsFor("/bandwidth/a.ts").empty()) << "the audio-only variant is not the best";
}

TEST(HlsSave, CancelWhileFetchingEndsCanceled) {
  DownloadFixture f("hls-cancel", false);
  serveEncrypted(f, 8);
  f.origin.route("/enc/s3.ts", Route{.generatedSize = 50'000'000, .rateLimit = 500'000});
  auto task = f.downloads->Start(hls(f.origin.url("/enc/index.m3u8"), "Slow"), 4);
  ASSERT_TRUE(task);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(f.manager->Cancel(task->ID));
  Task ended = f.waitEnded(task->ID);
  EXPECT_EQ(ended.Status, "canceled");
  EXPECT_FALSE(fs::exists(ended.FilePath));
  EXPECT_TRUE(f.leftovers().empty());
}

const std::map<std::string, testing::HLSFixture>& fixtures() {
  static const auto made = testing::makeHLSFixtures(fs::path(testing::scratchDir()) / "hls-fixtures");
  return made;
}

// Every kind of HLS saves a file that plays whole: in-process (the joined segments re-muxed) or, for byte
// ranges and audio groups, through FFmpeg as a whole.
TEST(HlsSaveReal, EveryKindSavesAPlayableFile) {
  if (!testing::hlsFixturesAvailable()) GTEST_SKIP() << "ffmpeg or openssl is missing";
  DownloadFixture f("hls-real");
  for (const char* name : {"plain", "aes-iv", "aes-seq", "fmp4", "byterange", "master-audio", "variants"}) {
    const testing::HLSFixture& fixture = fixtures().at(name);
    const std::string url = testing::serveFixture(f.origin, std::string("/") + name, fixture);
    auto task = f.downloads->Start(hls(url, name), 4);
    ASSERT_TRUE(task) << name << ": " << task.error().text();
    Task done = f.waitEnded(task->ID);
    ASSERT_EQ(done.Status, "completed") << name << ": " << done.Error;
    EXPECT_EQ(done.FileName, std::string(name) + ".mp4");
    EXPECT_EQ(done.Progress, 100) << name;
    const bool whole = std::string_view(name) == "byterange" || std::string_view(name) == "master-audio";
    EXPECT_EQ(done.TotalSegments, whole ? 0 : 3) << name << ": FFmpeg fetches byte ranges and audio groups";
    EXPECT_EQ(testing::probeStreams(done.FilePath), "video\naudio\n") << name;
    EXPECT_NEAR(testing::probeDuration(done.FilePath), fixture.seconds, 1.0) << name;
    EXPECT_EQ(testing::decodeErrors(done.FilePath), "") << name;
    EXPECT_TRUE(f.leftovers().empty()) << name;
  }
  // The variant chosen is the one of the highest bandwidth.
  EXPECT_FALSE(f.origin.requestsFor("/variants/high/seg000.ts").empty());
  EXPECT_TRUE(f.origin.requestsFor("/variants/low/seg000.ts").empty());
}

// Without FFmpeg the join is the result, byte for byte: the decrypted segments behind the init segment, in
// a ".ts" file for MPEG-TS and an ".mp4" file for fragmented MP4.
TEST(HlsSaveReal, WithoutFFmpegTheJoinIsTheFile) {
  if (!testing::hlsFixturesAvailable()) GTEST_SKIP() << "ffmpeg or openssl is missing";
  DownloadFixture f("hls-real-noffmpeg", false);
  for (const auto& [name, extension] : std::map<std::string, std::string>{
           {"aes-iv", ".ts"}, {"aes-seq", ".ts"}, {"fmp4", ".mp4"}, {"variants", ".ts"}}) {
    const testing::HLSFixture& fixture = fixtures().at(name);
    auto task = f.downloads->Start(hls(testing::serveFixture(f.origin, "/" + name, fixture), name), 8);
    ASSERT_TRUE(task) << name;
    Task done = f.waitEnded(task->ID);
    ASSERT_EQ(done.Status, "completed") << name << ": " << done.Error;
    EXPECT_EQ(done.FileName, name + extension);
    EXPECT_TRUE(testing::readBinary(done.FilePath) == fixture.joined) << name;
    // ffprobe lists the streams of an MPEG-TS file once more under its program.
    EXPECT_TRUE(testing::probeStreams(done.FilePath).starts_with("video\naudio\n")) << name;
    EXPECT_EQ(testing::decodeErrors(done.FilePath), "") << name;
  }
  EXPECT_TRUE(f.leftovers().empty());
}

// A playlist whose init section changes (a second EXT-X-MAP before media made by another encoder, whose
// timestamps start again at 0): each run is joined behind its own init section and FFmpeg's concat demuxer
// makes one MP4 of the runs that plays through both. Without FFmpeg it fails plainly before fetching.
TEST(HlsSaveReal, SeveralInitSectionsJoinedByFFmpeg) {
  if (!testing::hlsFixturesAvailable()) GTEST_SKIP() << "ffmpeg or openssl is missing";
  const fs::path second = fs::path(testing::scratchDir()) / "hls-maps-second";
  fs::remove_all(second);
  fs::create_directories(second);
  testing::runFFmpeg({"-f",
                      "lavfi",
                      "-i",
                      "testsrc2=size=320x240:rate=25:duration=4",
                      "-f",
                      "lavfi",
                      "-i",
                      "sine=frequency=880:duration=4",
                      "-c:v",
                      "libx264",
                      "-g",
                      "25",
                      "-c:a",
                      "aac",
                      "-f",
                      "hls",
                      "-hls_time",
                      "2",
                      "-hls_playlist_type",
                      "vod",
                      "-hls_segment_type",
                      "fmp4",
                      "-hls_fmp4_init_filename",
                      "init.mp4",
                      "-hls_segment_filename",
                      (second / "part%03d.m4s").string(),
                      (second / "index.m3u8").string()});
  ASSERT_TRUE(fs::exists(second / "part001.m4s"));
  std::string playlist =
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-MAP:URI=\"/fmp4/init.mp4\"\n";
  for (int i = 0; i < 3; ++i) playlist += fmt::format("#EXTINF:2,\n/fmp4/seg{:03d}.m4s\n", i);
  playlist += "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"/second/init.mp4\"\n";
  for (int i = 0; i < 2; ++i) playlist += fmt::format("#EXTINF:2,\n/second/part{:03d}.m4s\n", i);
  playlist += "#EXT-X-ENDLIST\n";
  const double seconds = fixtures().at("fmp4").seconds + 4;

  for (const bool withFFmpeg : {true, false}) {
    DownloadFixture f(withFFmpeg ? "hls-maps" : "hls-maps-noffmpeg", withFFmpeg);
    testing::serveFixture(f.origin, "/fmp4", fixtures().at("fmp4"));
    testing::serveFixture(f.origin, "/second",
                          testing::HLSFixture{.folder = second, .playlist = "index.m3u8"});
    f.origin.route("/maps/index.m3u8", Route{.body = playlist});
    auto task = f.downloads->Start(hls(f.origin.url("/maps/index.m3u8"), "Maps"), 4);
    ASSERT_TRUE(task) << task.error().text();
    Task done = f.waitEnded(task->ID);
    EXPECT_TRUE(f.leftovers().empty());
    if (!withFFmpeg) {
      EXPECT_EQ(done.Status, "failed");
      EXPECT_EQ(done.Error,
                "this HLS playlist changes its initialisation section and requires the FFmpeg compatibility "
                "component");
      EXPECT_TRUE(f.origin.requestsFor("/fmp4/seg000.m4s").empty()) << "nothing is fetched in vain";
      continue;
    }
    ASSERT_EQ(done.Status, "completed") << done.Error;
    EXPECT_EQ(done.FileName, "Maps.mp4");
    EXPECT_EQ(done.TotalSegments, 5);
    EXPECT_EQ(testing::probeStreams(done.FilePath), "video\naudio\n");
    EXPECT_NEAR(testing::probeDuration(done.FilePath), seconds, 1.0) << "both runs, one after the other";
    EXPECT_EQ(testing::decodeErrors(done.FilePath), "");
    EXPECT_EQ(f.origin.requestsFor("/second/init.mp4").size(), 1u);
  }
}

// Subtitles are burnt in on the way to the output; cancelling while FFmpeg fetches the whole playlist ends
// "canceled" (not "failed"), with nothing left.
TEST(HlsSaveReal, SubtitlesAndCancelThroughFFmpeg) {
  if (!testing::hlsFixturesAvailable()) GTEST_SKIP() << "ffmpeg or openssl is missing";
  DownloadFixture f("hls-real-ffmpeg");
  model::Media m = hls(testing::serveFixture(f.origin, "/plain", fixtures().at("plain")), "Subtitled");
  m.SubtitleText = "1\n00:00:00,000 --> 00:00:05,000\nHello\n";
  m.SubtitleMode = "original";
  auto subtitled = f.downloads->Start(m, 4);
  ASSERT_TRUE(subtitled);
  Task done = f.waitEnded(subtitled->ID);
  ASSERT_EQ(done.Status, "completed") << done.Error;
  EXPECT_EQ(testing::probeStreams(done.FilePath), "video\naudio\n");
  EXPECT_NEAR(testing::probeDuration(done.FilePath), 6, 1.0);

  const testing::HLSFixture& ranges = fixtures().at("byterange");
  const std::string url = testing::serveFixture(f.origin, "/slow", ranges);
  f.origin.route(
      "/slow/index.ts",
      Route{.body = testing::readBinary(ranges.folder / "index.ts"), .ranges = true, .rateLimit = 20'000});
  auto slow = f.downloads->Start(hls(url, "Slow"), 4);
  ASSERT_TRUE(slow);
  for (int i = 0; i < 500 && f.origin.requestsFor("/slow/index.ts").empty(); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(f.origin.requestsFor("/slow/index.ts").empty()) << "FFmpeg is fetching";
  EXPECT_EQ(f.manager->Get(slow->ID)->Progress, 10);
  ASSERT_TRUE(f.manager->Cancel(slow->ID));
  Task ended = f.waitEnded(slow->ID);
  EXPECT_EQ(ended.Status, "canceled") << ended.Error;
  EXPECT_FALSE(fs::exists(ended.FilePath));
  EXPECT_TRUE(f.leftovers().empty());
}

}  // namespace
}  // namespace marrowlight::download
