// The playlist rewriter on its own: signed addresses, line rules, and a seeded fuzz run.
#include <gtest/gtest.h>

#include <random>

#include "proxy/hls.hpp"
#include "support/test_paths.hpp"
#include "util/base64.hpp"
#include "util/strings.hpp"

namespace marrowlight::proxy {
namespace {

// The fixed token and 32-byte key make signatures repeatable. The default token also has to stay
// TOKEN, because firstAddress and the fuzz loop search the output for /hls/TOKEN/ literally.
void init(Session& s, std::string token = "TOKEN", char key = 'k') {
  s.Token = std::move(token);
  s.signingKey = std::string(32, key);
}

TEST(HlsRewrite, SignaturesBindTokenAndAddress) {
  // Session b differs from a in the token alone and c in the key alone, so each refusal below is
  // down to one changed input.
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
  // The path is compared with the signature made earlier, so this also requires that signing the
  // same address twice gives the same result.
  EXPECT_EQ(hlsRoutePath(a, "http://x/1.ts"),
            "/hls/TOKEN/1.ts?u=" + util::base64UrlEncode("http://x/1.ts") + "&s=" + sig);
}

// The file name after the token: the source's, made safe, with an extension FFmpeg's HLS demuxer accepts.
TEST(HlsFileName, KeepsTheSourceNameSafely) {
  const std::string longStem(200, 'x');
  // The kind decides which extensions may stay; others are replaced, as frame.jpg becoming
  // frame.ts for a segment and seg1.ts becoming seg1.m3u8 for a playlist. Query and fragment play
  // no part, and TS is lowered to ts. An empty stem falls back to segment, or to index for a
  // playlist. An escaped slash or backslash turns into an underscore, while other unsafe bytes are
  // escaped again.
  struct Case {
    std::string url;
    HlsTarget kind;
    std::string name;
  } cases[] = {
      {"http://h/v/seg1.ts", HlsTarget::kSegment, "seg1.ts"},
      {"http://h/v/seg1.TS?x=1.m3u8#f", HlsTarget::kSegment, "seg1.ts"},
      {"http://h/v/a.aac", HlsTarget::kSegment, "a.aac"},
      {"http://h/v/part.m4s", HlsTarget::kFmp4Segment, "part.m4s"},
      {"http://h/v/chunk", HlsTarget::kSegment, "chunk.ts"},
      {"http://h/v/chunk", HlsTarget::kFmp4Segment, "chunk.m4s"},
      {"http://h/v/frame.jpg", HlsTarget::kSegment, "frame.ts"},
      {"http://h/v/get.php?id=3", HlsTarget::kSegment, "get.ts"},
      {"http://h/v/.ts", HlsTarget::kSegment, "segment.ts"},
      {"http://h", HlsTarget::kSegment, "segment.ts"},
      {"http://h/v/index.m3u8", HlsTarget::kPlaylist, "index.m3u8"},
      {"http://h/v/list.php?id=3", HlsTarget::kPlaylist, "list.m3u8"},
      {"http://h/v/seg1.ts", HlsTarget::kPlaylist, "seg1.m3u8"},
      {"http://h/", HlsTarget::kPlaylist, "index.m3u8"},
      {"http://h/v/init.mp4", HlsTarget::kInit, "init.mp4"},
      {"http://h/v/init", HlsTarget::kInit, "init.mp4"},
      {"http://h/v/key.bin", HlsTarget::kKey, "key.key"},
      {"http://h/v/seg%201%2F..%5Cx%7C.ts", HlsTarget::kSegment, "seg%201_.._x%7C.ts"},
      {"http://h/v/%E4%BD%A0%25.ts", HlsTarget::kSegment, "%E4%BD%A0%25.ts"},
      {"http://h/v/..", HlsTarget::kSegment, "..ts"},
      {"http://h/v/" + longStem + ".ts", HlsTarget::kSegment, std::string(kMaxStemBytes, 'x') + ".ts"},
      {"not a url", HlsTarget::kSegment, "segment.ts"},
  };
  for (const auto& c : cases) {
    const std::string name = hlsFileName(c.url, c.kind);
    EXPECT_EQ(name, c.name) << c.url;
    // A slash would add a path segment after the token, and a bare double dot would be resolved
    // away as a parent step, so either would change which route the address reaches.
    EXPECT_EQ(name.find('/'), std::string::npos) << c.url;
    EXPECT_NE(name, "..");
  }
  // The worst case: every byte of the longest stem escaped.
  std::string escapes;
  // The stem limit counts decoded bytes, not output characters: 300 escaped spaces are cut to
  // kMaxStemBytes spaces, each of which still takes three characters in the name.
  for (int i = 0; i < 300; ++i) escapes += "%20";
  EXPECT_EQ(hlsFileName("http://h/" + escapes + ".webvtt", HlsTarget::kSegment), [] {
    std::string s;
    for (std::size_t i = 0; i < kMaxStemBytes; ++i) s += "%20";
    return s + ".webvtt";
  }());
}

// The rewritten address of the first line of `text`, split into its file name and its decoded target.
std::pair<std::string, std::string> firstAddress(const std::string& text, const Session& s,
                                                 const std::string& base = "http://h/p/list.m3u8") {
  auto out = rewritePlaylist(text, base, s);
  // Failures come back in the target's place with an empty name, so a failed expectation prints
  // the error text or the whole output.
  if (!out) return {"", out.error().text()};
  const std::string& line = *out;
  auto at = line.find("/hls/TOKEN/");
  if (at == std::string::npos) return {"", line};
  auto q = line.find("?u=", at);
  // The base64url alphabet has no ampersand, so the first one after the query starts must end the
  // encoded target.
  auto amp = line.find("&s=", q);
  auto target = util::base64UrlDecode(line.substr(q + 3, amp - q - 3));
  // The 11 skipped characters are the length of /hls/TOKEN/, so a token of another length would
  // break this offset.
  return {line.substr(at + 11, q - at - 11), target ? *target : "bad base64"};
}

// Addresses that only characters a URL cannot hold keep from being references are rewritten with those
// characters escaped; the file name follows what the address names.
TEST(HlsRewrite, EveryAddressIsRewritten) {
  Session s;
  init(s);
  struct Case {
    std::string text;
    std::string name;
    std::string target;
  } cases[] = {
      {"seg 1.ts", "seg%201.ts", "http://h/p/seg%201.ts"},
      {"seg|2.ts", "seg%7C2.ts", "http://h/p/seg%7C2.ts"},
      {"seg[3].ts", "seg%5B3%5D.ts", "http://h/p/seg%5B3%5D.ts"},
      {"/abs/seg 4.ts?a=b c|d", "seg%204.ts", "http://h/abs/seg%204.ts?a=b%20c%7Cd"},
      {"http://[::1]:8080/a b.ts", "a%20b.ts", "http://[::1]:8080/a%20b.ts"},
      {"https://cdn.example/x/[y].ts", "%5By%5D.ts", "https://cdn.example/x/%5By%5D.ts"},
      {"//cdn.example/a{b}.ts", "a%7Bb%7D.ts", "http://cdn.example/a%7Bb%7D.ts"},
      {"100%.ts", "100%25.ts", "http://h/p/100%25.ts"},
      {"a%20b.ts", "a%20b.ts", "http://h/p/a%20b.ts"},
      {"a.ts#x#y", "a.ts", "http://h/p/a.ts#x%23y"},
      {"caf\xc3\xa9 \"x\".ts", "caf%C3%A9%20%22x%22.ts", "http://h/p/caf%C3%A9%20%22x%22.ts"},
      {"#EXT-X-MEDIA:TYPE=AUDIO,URI=\"audio en|1.m3u8\"", "audio%20en%7C1.m3u8",
       "http://h/p/audio%20en%7C1.m3u8"},
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"k|1\"", "k%7C1.key", "http://h/p/k%7C1"},
      {"#EXT-X-MAP:URI=\"init 0.mp4\"", "init%200.mp4", "http://h/p/init%200.mp4"},
      {"#EXT-X-STREAM-INF:BANDWIDTH=1\nlow/prog", "prog.m3u8", "http://h/p/low/prog"},
      {"#EXT-X-MAP:URI=\"i.mp4\"\nfrag7", "i.mp4", "http://h/p/i.mp4"},
  };
  for (const auto& c : cases) {
    auto [name, target] = firstAddress(c.text, s);
    EXPECT_EQ(name, c.name) << c.text;
    EXPECT_EQ(target, c.target) << c.text;
  }
  // The line after an initialisation section names an fMP4 segment; after a variant's tag, a playlist only
  // for that one line.
  auto out = rewritePlaylist("#EXT-X-MAP:URI=\"i.mp4\"\nfrag7\n", "http://h/p/list.m3u8", s);
  EXPECT_NE(out->find("/hls/TOKEN/frag7.m4s?u="), std::string::npos) << *out;
  out = rewritePlaylist("#EXT-X-STREAM-INF:BANDWIDTH=1\nlow\nseg\n", "http://h/p/list.m3u8", s);
  EXPECT_NE(out->find("/hls/TOKEN/low.m3u8?u="), std::string::npos) << *out;
  EXPECT_NE(out->find("/hls/TOKEN/seg.ts?u="), std::string::npos) << *out;
  // Escapes already in a valid address are kept, never escaped twice.
  EXPECT_EQ(firstAddress("a%7cb.ts?q=%2F", s).second, "http://h/p/a%7Cb.ts?q=%2F");
}

TEST(HlsRewrite, LongLinesEndTheText) {
  Session s;
  init(s);
  // One byte over the limit ends the output without an error: the header and seg0 give the two
  // line feeds counted below, and seg1 is dropped although it is short.
  std::string text = "#EXTM3U\nseg0.ts\n" + std::string(65536, 'a') + "\nseg1.ts\n";
  auto out = rewritePlaylist(text, "http://h/p/list.m3u8", s);
  ASSERT_TRUE(out);
  EXPECT_EQ(std::count(out->begin(), out->end(), '\n'), 2) << "the lines before the over-long one";
  // The limit leaves out the line feed, so 65535 bytes plus their terminator still pass.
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
  // The seed mixes a key, a fragment, a parent step, two URI attributes on one line with one of
  // them empty, a CRLF ending, an IPv6 host and a scheme-relative address, so that small edits
  // land near each of these rules.
  const std::string seed =
      "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n#EXTINF:4,\nseg 1.ts?x=1#f\n../up/seg2.ts\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,URI=\"a/b.m3u8\",URI=\"\"\r\nhttp://[::1]:80/x\n//other/host.ts\n";
  const char alphabet[] = "#:/\\?%\"=URI .\r\n\x00\xff[]@a1";
  // The fixed seed makes each run produce the same mutations, so a failure can be repeated.
  std::mt19937 rng(99);
  for (int i = 0; i < marrowlight::testing::fuzzIterations() / 4; ++i) {
    std::string text = seed;
    for (int m = 0, n = 1 + static_cast<int>(rng() % 6); m < n; ++m) {
      // The position may equal the text's size, which is valid for an insertion but not for a
      // replacement; the check below sends that case to the insertion.
      std::size_t pos = rng() % (text.size() + 1);
      // The array holds a zero byte in its middle, so its length comes from sizeof, less the
      // terminator; a string length function would stop early.
      char c = alphabet[rng() % (sizeof(alphabet) - 1)];
      if (rng() % 2 == 0 && pos < text.size()) text[pos] = c;
      else text.insert(pos, 1, c);
    }
    auto out = rewritePlaylist(text, "https://cdn.example/v/list.m3u8", s);
    ASSERT_TRUE(out);
    std::size_t at = 0;
    while ((at = out->find("/hls/TOKEN/", at)) != std::string::npos) {
      // The search stops at whichever of the four characters comes first. A stray slash, quote or
      // line feed in the file name is therefore found before the question mark and fails the
      // comparison below.
      std::size_t q = out->find_first_of("?/\"\n", at + 11);
      ASSERT_NE(q, std::string::npos);
      ASSERT_EQ(out->compare(q, 3, "?u="), 0) << "a file name holds none of / ? \" or a line end: " << *out;
      std::size_t u = q + 3;
      std::size_t amp = out->find("&s=", u);
      ASSERT_NE(amp, std::string::npos);
      auto target = util::base64UrlDecode(std::string_view(*out).substr(u, amp - u));
      ASSERT_TRUE(target) << *out;
      // The signature's length is not assumed: the scan runs over base64url characters and stops
      // at whatever follows, such as the closing quote of a URI attribute or the line feed.
      std::size_t end = amp + 3;
      while (end < out->size() && (std::isalnum(static_cast<unsigned char>((*out)[end])) || (*out)[end] == '-' ||
                                   (*out)[end] == '_')) {
        ++end;
      }
      // Verifying against the decoded target ties the two query values together: the signature
      // must cover exactly the address that the link carries.
      EXPECT_TRUE(verifyTarget(s, *target, std::string_view(*out).substr(amp + 3, end - amp - 3)));
      // Searching on from the end of this signature covers each address in the output and moves
      // the loop forward.
      at = end;
    }
  }
}

}  // namespace
}  // namespace marrowlight::proxy
