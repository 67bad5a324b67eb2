// Page headers passed to sources, content-type guesses, playlist lines and playlist lengths.
#include "proxy/page_headers.hpp"

#include <map>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace marrowlight::proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using PageHeaders = std::map<std::string, std::string>;

// Names are matched without regard to case and as whole words, so Cookie2 is dropped although it
// begins like Cookie. A page's User-Agent is dropped too, since safeHeaders always sets its own.
TEST(SafeHeaders, Table) {
  // Two bytes of "a=", 8188 of filler and two of line end make 8192. Once CR and LF are removed
  // 8190 bytes remain, and that is the value the table expects.
  const std::string v8192 = "a=" + std::string(8188, 'b') + "\r\n";  // 8192 bytes with the line end
  const std::string v8193 = std::string(8193, 'c');
  struct Case {
    const char* name;
    std::optional<PageHeaders> page;
    util::HeaderSet::Map expected;  // besides User-Agent
  };
  const Case cases[] = {
      {"no headers", std::nullopt, {}},
      {"empty table", PageHeaders{}, {}},
      {"the five pass under canonical names",
       PageHeaders{{"referer", "https://page.example/v"},
                   {"ORIGIN", "https://page.example"},
                   {"Authorization", "Bearer t"},
                   {"cookie", "sid=1"},
                   {"accept-LANGUAGE", "zh-CN"}},
       {{"Accept-Language", {"zh-CN"}},
        {"Authorization", {"Bearer t"}},
        {"Cookie", {"sid=1"}},
        {"Origin", {"https://page.example"}},
        {"Referer", {"https://page.example/v"}}}},
      {"8192 bytes kept, CR and LF removed", PageHeaders{{"Cookie", v8192}},
       {{"Cookie", {"a=" + std::string(8188, 'b')}}}},
      {"8193 bytes dropped", PageHeaders{{"Cookie", v8193}}, {}},
      {"CR and LF inside removed", PageHeaders{{"Referer", "http://a/\r\nX-Evil: 1\n"}},
       {{"Referer", {"http://a/X-Evil: 1"}}}},
      {"empty value kept", PageHeaders{{"Origin", ""}}, {{"Origin", {""}}}},
      {"others dropped",
       PageHeaders{{"User-Agent", "PageAgent/1"},
                   {"user-agent", "PageAgent/2"},
                   {"Range", "bytes=0-"},
                   {"X-Forwarded-For", "1.2.3.4"},
                   {"Host", "evil"},
                   {"Cookie2", "x"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::HeaderSet got = safeHeaders(c.page);
    util::HeaderSet::Map expected = c.expected;
    // User-Agent is added here because it belongs to each result, even with no page headers at
    // all. Comparing whole maps then also catches a header that should have been dropped.
    expected["User-Agent"] = {kUserAgent};
    EXPECT_EQ(got.fields(), expected);
  }
}

// "Cookie" and "cookie" are two keys in the page's map but one header after the names are made
// canonical. One value must survive rather than both; which one is left open, so callers must not
// rely on it.
TEST(SafeHeaders, NamesDifferingInCaseKeepOneValue) {
  util::HeaderSet got = safeHeaders(PageHeaders{{"Cookie", "a=1"}, {"cookie", "a=2"}});
  const auto* values = got.values("Cookie");
  // These two checks stop the test on failure, because the line after them dereferences the
  // pointer and reads the first element.
  ASSERT_NE(values, nullptr);
  ASSERT_EQ(values->size(), 1u);
  EXPECT_TRUE((*values)[0] == "a=1" || (*values)[0] == "a=2") << (*values)[0];
}

// The guess looks for a marker such as ".mp4" anywhere in the URL, ignoring case. It does not
// parse out a path or an extension, so a host name or a query can decide the type.
TEST(ContentType, Table) {
  struct Case {
    const char* url;
    const char* type;
  };
  // When a URL holds several markers, their fixed order decides, not their position: .m3u8 goes
  // before .mp4, and .webm before .ts. So v.mp4?list=.m3u8 is taken for a playlist and v.webm.ts
  // for WebM. A URL with no marker, the empty one included, gets the generic binary type.
  const Case cases[] = {
      {"https://cdn.example/a/master.M3U8?x=1", "application/vnd.apple.mpegurl"},
      {"https://cdn.example/v.mp4", "video/mp4"},
      {"https://cdn.example/v.M4V", "video/mp4"},
      {"https://cdn.example/v.webm", "video/webm"},
      {"https://video.tsinghua.example/v", "video/mp2t"},  // the host name holds ".ts"
      {"https://cdn.example/seg.aac", "audio/aac"},
      {"https://cdn.example/play?f=x.m3u8", "application/vnd.apple.mpegurl"},
      {"https://cdn.example/v.mp4?list=.m3u8", "application/vnd.apple.mpegurl"},  // first marker in the order wins
      {"https://cdn.example/v.webm.ts", "video/webm"},
      {"https://cdn.example/video", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(contentType(c.url), c.type) << c.url;
}

// A line feed ends a line and does not open another, so "a\n" is one line and "\n" is one empty
// line. Text after the last line feed still counts as a line. Exactly one CR before the line feed
// is removed: "a\r\r\n" keeps its first CR, and a CR in mid-line stays.
TEST(PlaylistLines, SplitsAtLineFeedsAndDropsTheCarriageReturnBeforeThem) {
  EXPECT_THAT(playlistLines(""), IsEmpty());
  EXPECT_THAT(playlistLines("a\r\nb\nc"), ElementsAre("a", "b", "c"));
  EXPECT_THAT(playlistLines("a\n\n\r\nb\n"), ElementsAre("a", "", "", "b"));
  EXPECT_THAT(playlistLines("a\r\r\nb\rc\n"), ElementsAre("a\r", "b\rc"));
  EXPECT_THAT(playlistLines("\n"), ElementsAre(""));
}

TEST(PlaylistLines, StopsBeforeALineLongerThanTheLimit) {
  const std::string fits(kMaxPlaylistLine, 'x');
  const std::string tooLong(kMaxPlaylistLine + 1, 'y');
  // With its CR this line is one byte over the limit, yet it is accepted: the limit applies to the
  // text without the line end.
  EXPECT_THAT(playlistLines("a\n" + fits + "\r\nb"), ElementsAre("a", fits, "b"));
  // An overlong line is not skipped. Reading stops there, so "c" is lost although it is short,
  // while the lines already read are kept.
  EXPECT_THAT(playlistLines("a\r\nb\n" + tooLong + "\nc\n"), ElementsAre("a", "b"));
  EXPECT_THAT(playlistLines("a\n" + tooLong), ElementsAre("a"));
}

constexpr const char* kBase = "https://cdn.example/live/master.m3u8?token=1";

// A result carries either a length or the address of the next playlist to read, and no row expects
// both. A complete list gives seconds even when it also names a variant; an incomplete one gives
// the variant, or nothing.
TEST(HlsPlaylistDuration, Table) {
  struct Case {
    const char* name;
    std::string text;
    // The address the text was read from. Without it the answer is empty, even for a list that is
    // complete in itself.
    std::string base;
    std::string next;
    double seconds;
  };
  // In the row of odd numbers just +1.5 and 1e1 count, which makes 1.5 + 10 = 11.5; hex forms,
  // zero, negative, nan, overflowing and malformed values add nothing and do not spoil the rest. A
  // STREAM-INF tag makes the next address line a variant. Blank lines and other tags in between do
  // not matter, but an address that cannot be used, such as an ftp one, uses the expectation up,
  // so the http line after it is ignored.
  const Case cases[] = {
      {"complete media playlist",
       "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXTINF:6.0,\na.ts\n#EXTINF:5.5,title\nb.ts\n#EXTINF:  2,\nc.ts\n"
       "#EXT-X-ENDLIST\n",
       kBase, "", 13.5},
      {"CRLF and padding", "  #EXTM3U\r\n#EXTINF:4,\r\na.ts\r\n  #EXT-X-ENDLIST  \r\n", kBase, "", 4},
      {"VOD type counts as complete", "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:vod\n#EXTINF:10,\na.ts\n", kBase, "",
       10},
      {"EVENT type is not complete", "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:EVENT\n#EXTINF:10,\na.ts\n", kBase, "",
       0},
      {"live list without end", "#EXTM3U\n#EXTINF:6,\na.ts\n#EXTINF:6,\nb.ts\n", kBase, "", 0},
      {"space before the comma not counted",
       "#EXTM3U\n#EXTINF:6.0 ,\na.ts\n#EXTINF:4,\nb.ts\n#EXT-X-ENDLIST\n", kBase, "", 4},
      {"odd numbers",
       "#EXTM3U\n#EXTINF:+1.5,\n#EXTINF:1e1,\n#EXTINF:0x1p2,\n#EXTINF:-3,\n#EXTINF:nan,\n"
       "#EXTINF:0,\n#EXTINF:6s,\n#EXTINF:,\n#EXTINF:1_0,\n#EXTINF:0x10,\n#EXTINF:1e999,\n#EXT-X-ENDLIST\n",
       kBase, "", 11.5},
      {"without #EXTM3U", "#EXTINF:6,\na.ts\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n#EXT-X-ENDLIST\n", kBase,
       "", 0},
      {"without base", "#EXTM3U\n#EXTINF:6,\na.ts\n#EXT-X-ENDLIST\n", "", "", 0},
      {"master follows the last variant",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nlow/index.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=3000000\n../hd/index.m3u8?k=v\n",
       kBase, "https://cdn.example/hd/index.m3u8?k=v", 0},
      {"comments and empty lines keep the expectation",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n\n#EXT-X-SOMETHING\n   \nv1.m3u8\n", kBase,
       "https://cdn.example/live/v1.m3u8", 0},
      {"ftp variant not followed",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nhttp://a.example/one.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=2\nftp://a.example/two.m3u8\n",
       kBase, "http://a.example/one.m3u8", 0},
      {"only an ftp variant", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nftp://a.example/v.m3u8\n", kBase, "",
       0},
      {"an unusable line ends the expectation",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nftp://a.example/v.m3u8\nhttp://a.example/after.m3u8\n", kBase,
       "", 0},
      {"unparsable reference", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nhttp://[bad/v.m3u8\n", kBase, "", 0},
      {"URI without STREAM-INF ignored", "#EXTM3U\nv.m3u8\n", kBase, "", 0},
      {"scheme-relative and upper-case scheme",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n//other.example/a.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=2\nHTTP://Other.example/b.m3u8\n",
       kBase, "http://Other.example/b.m3u8", 0},
      {"complete list wins over a variant",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n#EXTINF:3,\na.ts\n#EXT-X-ENDLIST\n", kBase, "", 3},
      {"an incomplete list with a variant gives the variant",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n#EXTINF:3,\na.ts\n", kBase,
       "https://cdn.example/live/v.m3u8", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlaylistDuration got = hlsPlaylistDuration(c.text, c.base);
    EXPECT_EQ(got.next, c.next);
    EXPECT_DOUBLE_EQ(got.seconds, c.seconds);
  }
}

// The same overlong line gives two results depending on its place. After ENDLIST the list is
// already complete and measures 6; before it the end tag is never reached, so the list looks live
// and measures 0.
TEST(HlsPlaylistDuration, StopsReadingAtAnOverlongLine) {
  const std::string text =
      "#EXTM3U\n#EXTINF:6,\na.ts\n#EXT-X-ENDLIST\n" + std::string(kMaxPlaylistLine + 1, '#') + "\n";
  EXPECT_DOUBLE_EQ(hlsPlaylistDuration(text, kBase).seconds, 6);
  const std::string cut = "#EXTM3U\n#EXTINF:6,\na.ts\n" + std::string(kMaxPlaylistLine + 1, '#') + "\n#EXT-X-ENDLIST\n";
  EXPECT_DOUBLE_EQ(hlsPlaylistDuration(cut, kBase).seconds, 0);
}

}  // namespace
}  // namespace marrowlight::proxy
