// The playlist rewriter on its own: signed addresses, line rules, and a seeded fuzz run.
#include <gtest/gtest.h>

#include <random>

#include "proxy/hls.hpp"
#include "support/test_paths.hpp"
#include "util/base64.hpp"
#include "util/strings.hpp"

namespace marrowlight::proxy {
namespace {

void init(Session& s, std::string token = "TOKEN", char key = 'k') {
  s.Token = std::move(token);
  s.signingKey = std::string(32, key);
}

TEST(HlsRewrite, SignaturesBindTokenAndAddress) {
  Session a, b, c;
  init(a);
  init(b, "OTHER");
  init(c, "TOKEN", 'j');
  std::string sig = signTarget(a, "http://x/1.ts");
  EXPECT_TRUE(verifyTarget(a, "http://x/1.ts", sig));
  EXPECT_FALSE(verifyTarget(a, "http://x/2.ts", sig));
  EXPECT_FALSE(verifyTarget(b, "http://x/1.ts", sig));
  EXPECT_FALSE(verifyTarget(a, "http://x/1.ts", ""));
  EXPECT_FALSE(verifyTarget(c, "http://x/1.ts", sig)) << "another key, another signature";
  EXPECT_EQ(hlsRoutePath(a, "http://x/1.ts"),
            "/hls/TOKEN?u=" + util::base64UrlEncode("http://x/1.ts") + "&s=" + sig);
}

TEST(HlsRewrite, LongLinesEndTheText) {
  Session s;
  init(s);
  std::string text = "#EXTM3U\nseg0.ts\n" + std::string(65536, 'a') + "\nseg1.ts\n";
  auto out = rewritePlaylist(text, "http://h/p/list.m3u8", s);
  ASSERT_TRUE(out);
  EXPECT_EQ(std::count(out->begin(), out->end(), '\n'), 2) << "the lines before the over-long one";
  std::string exact = "#EXTM3U\n" + std::string(65535, 'b') + "\n";
  auto kept = rewritePlaylist(exact, "http://h/p/list.m3u8", s);
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::count(kept->begin(), kept->end(), '\n'), 2) << "a line of exactly 65535 bytes is kept";
}

TEST(HlsRewrite, ReferencesResolveAsTheRfcSays) {
  Session s;
  init(s);
  auto decoded = [&](const std::string& text) {
    auto out = rewritePlaylist(text, "http://a/b/c/d;p?q", s);
    std::string line = out->substr(0, out->find('\n'));
    auto u = line.find("?u=") + 3;
    return *util::base64UrlDecode(line.substr(u, line.find("&s=") - u));
  };
  // RFC 3986 section 5.4, including the abnormal examples that climb above the root.
  EXPECT_EQ(decoded("g"), "http://a/b/c/g");
  EXPECT_EQ(decoded("../g"), "http://a/b/g");
  EXPECT_EQ(decoded("../../../g"), "http://a/g");
  EXPECT_EQ(decoded("../../../../g"), "http://a/g");
  EXPECT_EQ(decoded("/../g"), "http://a/g");
  EXPECT_EQ(decoded("//other/x.ts"), "http://other/x.ts");
  EXPECT_EQ(*rewritePlaylist("", "http://a/b", s), "\n") << "an empty playlist is one line feed";
}

// Every rewritten address must decode to an absolute address and carry a valid signature; nothing crashes.
TEST(HlsRewriteFuzz, MutatedPlaylistsRewriteSafely) {
  Session s;
  init(s);
  const std::string seed =
      "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n#EXTINF:4,\nseg 1.ts?x=1#f\n../up/seg2.ts\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,URI=\"a/b.m3u8\",URI=\"\"\r\nhttp://[::1]:80/x\n//other/host.ts\n";
  const char alphabet[] = "#:/\\?%\"=URI .\r\n\x00\xff[]@a1";
  std::mt19937 rng(99);
  for (int i = 0; i < marrowlight::testing::fuzzIterations() / 4; ++i) {
    std::string text = seed;
    for (int m = 0, n = 1 + static_cast<int>(rng() % 6); m < n; ++m) {
      std::size_t pos = rng() % (text.size() + 1);
      char c = alphabet[rng() % (sizeof(alphabet) - 1)];
      if (rng() % 2 == 0 && pos < text.size()) text[pos] = c;
      else text.insert(pos, 1, c);
    }
    auto out = rewritePlaylist(text, "https://cdn.example/v/list.m3u8", s);
    ASSERT_TRUE(out);
    std::size_t at = 0;
    while ((at = out->find("/hls/TOKEN?u=", at)) != std::string::npos) {
      std::size_t u = at + 13;
      std::size_t amp = out->find("&s=", u);
      ASSERT_NE(amp, std::string::npos);
      auto target = util::base64UrlDecode(std::string_view(*out).substr(u, amp - u));
      ASSERT_TRUE(target) << *out;
      std::size_t end = amp + 3;
      while (end < out->size() && (std::isalnum(static_cast<unsigned char>((*out)[end])) || (*out)[end] == '-' ||
                                   (*out)[end] == '_')) {
        ++end;
      }
      EXPECT_TRUE(verifyTarget(s, *target, std::string_view(*out).substr(amp + 3, end - amp - 3)));
      at = end;
    }
  }
}

}  // namespace
}  // namespace marrowlight::proxy
