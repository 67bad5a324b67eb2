// The HLS reader and the AES-128 decryption on their own: tables of playlists and bytes, and a seeded fuzz
// run over mutated playlists.
#include "download/hls_playlist.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <random>

#include "support/aes.hpp"
#include "support/test_paths.hpp"

namespace marrowlight::download {
namespace {

const std::string kBase = "https://cdn.example/v/list.m3u8?token=1";

using testing::aes128Encrypt;
namespace urls = boost::urls;

// Two lowercase digits per byte, so a 16-byte IV compares as 32 characters. Reading each byte as
// unsigned char keeps values from 0x80 up positive where plain char is signed.
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

TEST(HlsLines, TrimmedLinesAndAttributes) {
  // The empty line between the two "\r\n" is kept as an entry, and the last line counts although
  // no newline ends it.
  const auto lines = playlistLines("  #EXTM3U \r\n\r\n\tseg.ts\t\nlast");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "#EXTM3U");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "seg.ts");
  EXPECT_EQ(lines[3], "last");
  // Only "a" comes back: the huge line and the "b" after it are both lost, without an error.
  EXPECT_EQ(playlistLines("a\n" + std::string(70000, 'x') + "\nb").size(), 1u)
      << "reading stops at a huge line";

  // Commas inside quotes do not split the list, spaces around names and values are trimmed, and an
  // item without "=" is dropped.
  auto attrs =
      parseAttributes(R"(BANDWIDTH=1280000,CODECS="avc1.4d401f,mp4a.40.2",AUDIO="aud", NOEQ ,X = "" ,X=2)");
  EXPECT_EQ(attrs["BANDWIDTH"], "1280000");
  EXPECT_EQ(attrs["CODECS"], "avc1.4d401f,mp4a.40.2");
  EXPECT_EQ(attrs["AUDIO"], "aud");
  EXPECT_EQ(attrs["X"], "2") << "a later name replaces an earlier one";
  EXPECT_FALSE(attrs.contains("NOEQ"));
  // The first "=" alone splits the name from the value, and repeated quotes at both ends are
  // stripped.
  EXPECT_EQ(parseAttributes(R"(URI="""a=b""")")["URI"], "a=b");
}

TEST(HlsMaster, VariantsSortedByBandwidth) {
  // Five stream tags but four addresses. Each tag takes the next line that is neither empty nor a
  // comment, so high.m3u8 still belongs to the tag two lines above it.
  const std::string text =
      "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nlow/index.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=2500000,AUDIO=\"aac\"\n# a comment\n\nhttps://other.example/high.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1200000\n../mid.m3u8\n#EXT-X-STREAM-INF:RESOLUTION=1x1\nnone.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=9000000\n";
  auto variants = parseMasterPlaylist(text, kBase);
  ASSERT_TRUE(variants) << variants.error().text();
  ASSERT_EQ(variants->size(), 4u) << "the tag on the last line yields nothing";
  // The order is ascending: 0, 800000, 1200000, 2500000. A tag without BANDWIDTH counts as 0, so
  // none.m3u8 moves from last in the text to first.
  EXPECT_EQ((*variants)[0].URL, "https://cdn.example/v/none.m3u8");
  EXPECT_EQ((*variants)[0].Bandwidth, 0);
  EXPECT_EQ((*variants)[1].URL, "https://cdn.example/v/low/index.m3u8");
  EXPECT_EQ((*variants)[2].URL, "https://cdn.example/mid.m3u8");
  EXPECT_EQ((*variants)[2].Bandwidth, 1200000);
  EXPECT_EQ((*variants)[3].URL, "https://other.example/high.m3u8");
  EXPECT_EQ((*variants)[3].Audio, "aac");

  // A media playlist given to the master reader is no error; it yields an empty list.
  EXPECT_TRUE(parseMasterPlaylist("#EXTM3U\n#EXTINF:2,\nseg.ts\n", kBase)->empty());
  // The base address is checked even when the playlist has no variant to resolve against it.
  EXPECT_EQ(parseMasterPlaylist("#EXTM3U\n", "ftp://x/y.m3u8").error().text(), "media URL is invalid");
  // One unusable variant address fails the whole playlist instead of being skipped.
  EXPECT_FALSE(parseMasterPlaylist("#EXT-X-STREAM-INF:BANDWIDTH=1\nhttp://[bad/x.m3u8\n", kBase));
}

TEST(HlsMedia, SegmentsKeysAndSequence) {
  // The key in force changes along the text: none at the map, then k1 without an IV, then k2 with
  // one and its method in lower case, then none again after METHOD=NONE.
  const std::string text =
      "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:100\n#EXT-X-MAP:URI=\"init.mp4\"\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"/keys/k1\"\n#EXTINF:2,\ns0.m4s\n"
      "#EXT-X-KEY:METHOD=aes-128,URI=\"https://keys.example/"
      "k2\",IV=0x0102,KEYFORMAT=\"identity\"\n#EXTINF:2,\n"
      "s 1.m4s\n#EXT-X-KEY:METHOD=NONE\nhttp://plain.example/s2.m4s\n#EXT-X-ENDLIST\n";
  auto p = parseMediaPlaylist(text, kBase);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->EndList);
  ASSERT_EQ(p->Inits.size(), 1u);
  EXPECT_EQ(p->Inits[0].URL, "https://cdn.example/v/init.mp4");
  EXPECT_EQ(p->Inits[0].KeyURL, "") << "the map comes before the first key";
  ASSERT_EQ(p->Segments.size(), 3u);
  // Init is an index into Inits. The later key changes do not detach the segments from the one
  // map.
  for (const HLSSegment& s : p->Segments) EXPECT_EQ(s.Init, 0);
  EXPECT_EQ(p->Segments[0].URL, "https://cdn.example/v/s0.m4s");
  EXPECT_EQ(p->Segments[0].KeyURL, "https://cdn.example/keys/k1");
  // An empty IV means that the tag gave none; decryptAES128 then builds it from the sequence
  // number, here 100.
  EXPECT_EQ(p->Segments[0].IV, "");
  EXPECT_EQ(p->Segments[0].Sequence, 100);
  EXPECT_EQ(p->Segments[1].URL, "https://cdn.example/v/s%201.m4s") << "a space is escaped, not refused";
  EXPECT_EQ(p->Segments[1].KeyURL, "https://keys.example/k2");
  EXPECT_EQ(hex(p->Segments[1].IV), "00000000000000000000000000000102");
  EXPECT_EQ(p->Segments[1].Sequence, 101);
  // METHOD=NONE clears the key and the IV together, while the sequence count goes on.
  EXPECT_EQ(p->Segments[2].KeyURL, "");
  EXPECT_EQ(p->Segments[2].IV, "");
  EXPECT_EQ(p->Segments[2].Sequence, 102);

  // Without an end tag the list is still open, and without a media sequence tag the count starts
  // at 0.
  auto live = parseMediaPlaylist("#EXTM3U\n#EXTINF:2,\na.ts\n", kBase);
  ASSERT_TRUE(live);
  EXPECT_FALSE(live->EndList);
  EXPECT_EQ(live->Segments[0].Sequence, 0);
  // Neither #EXTM3U nor #EXTINF is needed for an address line to count as a segment.
  auto wrapped = parseMediaPlaylist("#EXT-X-MEDIA-SEQUENCE:9223372036854775807\na.ts\nb.ts\n", kBase);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->Segments[0].Sequence, 9223372036854775807u);
  EXPECT_EQ(wrapped->Segments[1].Sequence, 9223372036854775808u) << "numbers go on past 2^63";
}

// Media sequence numbers are unsigned 64-bit (RFC 8216 decimal-integer): numbers from 2^63 on are read, not
// taken for 0, and wrap to 0 after 2^64 - 1.
TEST(HlsMedia, SequenceNumbersUpTo64Bits) {
  // A bad value does not fail the playlist: it is read as 0 as a whole, so "12x" does not give 12
  // and "-1" does not wrap to the largest number. The second segment shows the count going on from
  // there.
  const struct {
    std::string value;
    std::uint64_t first;
    std::uint64_t second;
  } cases[] = {
      {"9223372036854775808", 9223372036854775808u, 9223372036854775809u},
      {"18446744073709551615", 18446744073709551615u, 0},
      {"18446744073709551616", 0, 1},  // past the largest: invalid, so 0
      {"-1", 0, 1},
      {"12x", 0, 1},
  };
  for (const auto& c : cases) {
    auto p = parseMediaPlaylist("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:" + c.value + "\na.ts\nb.ts\n", kBase);
    ASSERT_TRUE(p) << c.value;
    ASSERT_EQ(p->Segments.size(), 2u);
    EXPECT_EQ(p->Segments[0].Sequence, c.first) << c.value;
    EXPECT_EQ(p->Segments[1].Sequence, c.second) << c.value;
  }
}

// Each EXT-X-MAP applies to the segments after it, under the key in force where it stands (RFC 8216
// 4.3.2.5); maps naming the same section under the same key share one entry.
TEST(HlsMedia, EachMapAppliesToTheSegmentsAfterIt) {
  // The segments a to f take the numbers 5 to 10. Four maps give three entries: i1 without a key,
  // i2 under k with IV 1, and i2 under k without an IV. The last map names i1 with no key again
  // and so reuses the first entry.
  const std::string text =
      "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:5\na.ts\n"
      "#EXT-X-MAP:URI=\"i1.mp4\"\nb.m4s\nc.m4s\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x1\n#EXT-X-MAP:URI=\"i2.mp4\"\nd.m4s\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXT-X-MAP:URI=\"i2.mp4\"\ne.m4s\n"
      "#EXT-X-KEY:METHOD=NONE\n#EXT-X-MAP:URI=\"i1.mp4\"\nf.m4s\n#EXT-X-ENDLIST\n";
  auto p = parseMediaPlaylist(text, kBase);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p->Inits.size(), 3u);
  EXPECT_EQ(p->Inits[0].URL, "https://cdn.example/v/i1.mp4");
  EXPECT_EQ(p->Inits[0].KeyURL, "");
  EXPECT_EQ(p->Inits[1].URL, "https://cdn.example/v/i2.mp4");
  EXPECT_EQ(p->Inits[1].KeyURL, "https://cdn.example/v/k") << "the key before the map encrypts it";
  EXPECT_EQ(hex(p->Inits[1].IV), "00000000000000000000000000000001");
  EXPECT_EQ(p->Inits[2].URL, "https://cdn.example/v/i2.mp4") << "another IV: another entry";
  EXPECT_EQ(p->Inits[2].IV, "");
  // The segments a to d used 5 to 8, so e, the next one, has 9.
  EXPECT_EQ(p->Inits[2].Sequence, 9u) << "without an IV, the sequence number of the segment after it";
  ASSERT_EQ(p->Segments.size(), 6u);
  // -1 marks a segment that stands before any map; f goes back to entry 0.
  const int inits[] = {-1, 0, 0, 1, 2, 0};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(p->Segments[i].Init, inits[i]) << i;
}

// Segments marked EXT-X-GAP are not listed (there is nothing to fetch) but keep their sequence numbers, so
// the IVs of those after them stay right.
TEST(HlsMedia, GapsAreSkippedButNumbered) {
  // The gap tag works before or after #EXTINF and covers just the next address. Here b would be 4
  // and d would be 6, so c keeps 5.
  auto p = parseMediaPlaylist(
      "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:3\n#EXTINF:2,\na.ts\n#EXT-X-GAP\n#EXTINF:2,\nb.ts\n#EXTINF:2,\nc.ts\n"
      "#EXTINF:2,\n#EXT-X-GAP\nd.ts\n#EXT-X-ENDLIST\n",
      kBase);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p->Segments.size(), 2u);
  EXPECT_EQ(p->Segments[0].URL, "https://cdn.example/v/a.ts");
  EXPECT_EQ(p->Segments[0].Sequence, 3u);
  EXPECT_EQ(p->Segments[1].URL, "https://cdn.example/v/c.ts");
  EXPECT_EQ(p->Segments[1].Sequence, 5u);
  EXPECT_TRUE(p->EndList);
}

// A byte order mark before "#EXTM3U" is not part of the first line.
TEST(HlsLines, ByteOrderMarkDropped) {
  // A hex escape in a string literal takes in every hex digit that follows it, so \xBF ends here
  // only because "#" is not one.
  const std::string text = "\xEF\xBB\xBF#EXTM3U\n#EXTINF:2,\na.ts\n#EXT-X-ENDLIST\n";
  EXPECT_EQ(playlistLines(text).front(), "#EXTM3U");
  auto p = parseMediaPlaylist(text, kBase);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Segments.size(), 1u) << "the first line is no segment";
  EXPECT_EQ(p->Segments[0].URL, "https://cdn.example/v/a.ts");
  // The tag directly follows the mark; if the mark stayed, the line would not start with "#" and
  // the variant's bandwidth would be lost.
  auto master = parseMasterPlaylist("\xEF\xBB\xBF#EXT-X-STREAM-INF:BANDWIDTH=5\nv.m3u8\n", kBase);
  ASSERT_TRUE(master);
  ASSERT_EQ(master->size(), 1u) << "a tag on the first line is still seen";
  EXPECT_EQ(master->front().Bandwidth, 5);
}

// A fractional BANDWIDTH is cut to its whole bits per second, so the variant is ranked by it.
TEST(HlsMaster, FractionalBandwidth) {
  // Whole digits are needed before the point and nothing but digits may follow it; a leading "+"
  // is allowed. Other values give 0, so "1e6" is not read as 1, but the variant itself stays in
  // the list.
  const struct {
    std::string value;
    std::int64_t bandwidth;
  } cases[] = {{"1280000.5", 1280000},
               {"2500000.", 2500000},
               {"+7.25", 7},
               {"64000", 64000},
               {".5", 0},
               {"1e6", 0},
               {"1.5x", 0},
               {"1.2.3", 0},
               {"", 0}};
  for (const auto& c : cases) {
    auto v = parseMasterPlaylist("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=" + c.value + "\nv.m3u8\n", kBase);
    ASSERT_TRUE(v && v->size() == 1) << c.value;
    EXPECT_EQ(v->front().Bandwidth, c.bandwidth) << c.value;
  }
  // If 2500000.0 were read as 0, the audio variant with 64000 would sort last and look like the
  // best one.
  auto v = parseMasterPlaylist(
      "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=2500000.0,RESOLUTION=640x360\nvideo.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.2\"\naudio.m3u8\n",
      kBase);
  ASSERT_TRUE(v && v->size() == 2);
  EXPECT_EQ(v->back().URL, "https://cdn.example/v/video.m3u8");
}

// "[" and "]" are escaped everywhere but around an IPv6 host, so such names do not fail the playlist.
TEST(HlsURL, BracketsOutsideTheHostEscaped) {
  // A url_view does not own its text; it points into kBase, which outlives it.
  const urls::url_view base = urls::parse_uri(kBase).value();
  // Path, query and fragment are each escaped, while an IPv6 host keeps its brackets.
  // "//[::1]/x[1].ts" takes its scheme from the base. Brackets in the host that do not enclose an
  // IPv6 address remain an error.
  const struct {
    std::string reference;
    std::string resolved;  // "" = an error
  } cases[] = {
      {"seg[1].ts", "https://cdn.example/v/seg%5B1%5D.ts"},
      {"/a/[x]/b.ts?k=[2]#[f]", "https://cdn.example/a/%5Bx%5D/b.ts?k=%5B2%5D#%5Bf%5D"},
      {"http://[::1]:8080/a[b].ts", "http://[::1]:8080/a%5Bb%5D.ts"},
      {"//[::1]/x[1].ts", "https://[::1]/x%5B1%5D.ts"},
      {"HTTPS://[2001:db8::1]", "HTTPS://[2001:db8::1]"},
      {"http://[bad/x.ts", ""},
      {"http://host[1]/x.ts", ""},
  };
  for (const auto& c : cases) {
    auto r = resolveURL(base, c.reference);
    if (c.resolved.empty()) {
      // The message is evaluated only when the check fails, which is when r holds a value, so *r
      // is valid here.
      EXPECT_FALSE(r) << c.reference << " gave " << *r;
    } else {
      ASSERT_TRUE(r) << c.reference << ": " << r.error().text();
      EXPECT_EQ(*r, c.resolved) << c.reference;
    }
  }
  // The same escaping must reach the addresses of maps, keys and segments alike.
  auto p = parseMediaPlaylist(
      "#EXTM3U\n#EXT-X-MAP:URI=\"init[0].mp4\"\n#EXT-X-KEY:METHOD=AES-128,URI=\"k[1]\"\nseg[0].m4s\n"
      "#EXT-X-ENDLIST\n",
      kBase);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Inits.at(0).URL, "https://cdn.example/v/init%5B0%5D.mp4");
  EXPECT_EQ(p->Segments.at(0).URL, "https://cdn.example/v/seg%5B0%5D.m4s");
  EXPECT_EQ(p->Segments.at(0).KeyURL, "https://cdn.example/v/k%5B1%5D");
}

TEST(HlsMedia, FailuresTable) {
  const std::string fallback(kHLSRequiresFFmpeg);
  const std::string drm = "DRM or unsupported HLS encryption cannot be downloaded";
  // Any one of these fails the whole playlist, even after a good segment as in the first row. A
  // map's BYTERANGE is looked at before its URI: the third row has no URI, yet it gives the
  // fallback error and not the missing address. A key tag without METHOD counts as unsupported
  // encryption.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"#EXTM3U\na.ts\n#EXT-X-BYTERANGE:100@0\nb.ts\n#EXT-X-ENDLIST\n", fallback},
      {"#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"100@0\"\na.ts\n", fallback},
      {"#EXT-X-MAP:BYTERANGE=\"x\"\n", fallback},
      {"#EXT-X-MAP:URI=\"\"\na.ts\n", "HLS resource URL is missing"},
      {"#EXT-X-MAP:FOO=1\na.ts\n", "HLS resource URL is missing"},
      {"#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\na.ts\n", drm},
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"k\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\na.ts\n", drm},
      {"#EXT-X-KEY:URI=\"k\"\na.ts\n", drm},
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0xZZ\na.ts\n", "HLS AES-128 IV is invalid"},
      {"#EXT-X-KEY:METHOD=AES-128\na.ts\n", "HLS resource URL is missing"},
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"data:text/plain,abc\"\na.ts\n", "HLS resource URL is invalid"},
      {"#EXTM3U\nfile:///etc/passwd\n", "HLS resource URL is invalid"},
      {"#EXTM3U\njavascript:alert(1)\n", "HLS resource URL is invalid"},
      {"#EXTM3U\nhttp:::80/x.ts\n", "HLS resource URL is invalid"},
  };
  for (const auto& c : cases) {
    auto p = parseMediaPlaylist(c.text, kBase);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().text(), c.error) << c.text;
    // Checked both ways: the byte range rows must have this error kind and the other rows must
    // not.
    EXPECT_EQ(p.error().is(util::ErrorKind::kFFmpegFallback), c.error == fallback) << c.text;
  }
  // A bad playlist address has its own message, unlike a bad address inside the playlist.
  EXPECT_EQ(parseMediaPlaylist("a.ts\n", "/relative.m3u8").error().text(), "media URL is invalid");
}

TEST(HlsIV, ParsedRightAligned) {
  // The digits fill the 16 bytes from the right, so "0X1" sets just the last byte to 01. The
  // prefix is optional. "0x" without digits is an IV of sixteen zero bytes, which differs from "",
  // where no IV is given. 34 digits would need 17 bytes and are refused.
  const struct {
    std::string text;
    std::string hex;  // "" = no IV, "error" = invalid
  } cases[] = {
      {"", ""},
      {"0x0102", "00000000000000000000000000000102"},
      {"0X1", "00000000000000000000000000000001"},
      {"0x", "00000000000000000000000000000000"},
      {"0xFFEEDDCCBBAA99887766554433221100", "ffeeddccbbaa99887766554433221100"},
      {"abc", "00000000000000000000000000000abc"},
      {"0x" + std::string(34, '1'), "error"},
      {"0x12g4", "error"},
      {"0x-1", "error"},
  };
  for (const auto& c : cases) {
    auto iv = parseIV(c.text);
    if (c.hex == "error") {
      ASSERT_FALSE(iv) << c.text;
      EXPECT_EQ(iv.error().text(), "HLS AES-128 IV is invalid");
    } else {
      ASSERT_TRUE(iv) << c.text;
      EXPECT_EQ(hex(*iv), c.hex) << c.text;
    }
  }
}

TEST(HlsDecrypt, PaddingIVAndErrors) {
  const std::string key = "0123456789abcdef";
  const std::string iv = "fedcba9876543210";
  const std::string plain = "MPEG-TS bytes, not a multiple of sixteen";
  // The 40 bytes are padded to 48 and come back without the padding. The given IV takes
  // precedence, so the sequence number 5 has no effect.
  EXPECT_EQ(*decryptAES128(aes128Encrypt(plain, key, iv), key, iv, 5), plain);

  // Without an IV the sequence number is the IV.
  std::string seqIV(16, '\0');
  // The number is written big-endian at the end of the IV: 0x0102 puts 01 in byte 14 and 02 in
  // byte 15.
  seqIV[14] = 0x01;
  seqIV[15] = 0x02;
  EXPECT_EQ(*decryptAES128(aes128Encrypt(plain, key, seqIV), key, "", 0x0102), plain);
  // Sequence numbers from 2^63 on fill the high bit of the IV's last eight bytes.
  std::string highIV(16, '\0');
  // 9223372036854775813 is 2^63 + 5, hence 0x80 in byte 8 and 5 in byte 15.
  highIV[8] = '\x80';
  highIV[15] = 0x05;
  EXPECT_EQ(*decryptAES128(aes128Encrypt(plain, key, highIV), key, "", 9223372036854775813u), plain);

  // Padding only when valid: a trailing zero, or a 5 after other values, stays; a full block of 16 goes.
  const std::string zero = std::string(15, 'a') + '\0';
  EXPECT_EQ(*decryptAES128(aes128Encrypt(zero, key, iv, false), key, iv, 0), zero);
  const std::string five = std::string(15, 'b') + '\x05';
  EXPECT_EQ(*decryptAES128(aes128Encrypt(five, key, iv, false), key, iv, 0), five);
  // The second block is sixteen bytes of value 16, which is valid padding, so 32 bytes become 16.
  const std::string block = std::string(16, 'c') + std::string(16, '\x10');
  EXPECT_EQ(*decryptAES128(aes128Encrypt(block, key, iv, false), key, iv, 0), std::string(16, 'c'));

  // Data that is not a multiple of 16 bytes and a key of 15 bytes share one message; an IV that is
  // neither empty nor 16 bytes has another.
  EXPECT_EQ(decryptAES128(std::string(17, 'x'), key, iv, 0).error().text(), "HLS AES-128 segment is invalid");
  EXPECT_EQ(decryptAES128(std::string(16, 'x'), key.substr(1), iv, 0).error().text(),
            "HLS AES-128 segment is invalid");
  EXPECT_EQ(decryptAES128(std::string(16, 'x'), key, "short", 0).error().text(), "HLS AES-128 IV is invalid");
  // Empty input is a success with empty output, although it holds no padding to remove.
  auto empty = decryptAES128("", key, iv, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Mutated playlists never crash the reader; whatever it accepts is made of absolute http(s) addresses and
// IVs of 0 or 16 bytes.
TEST(HlsFuzz, MutatedPlaylistsParseSafely) {
  // The seed mixes media and master tags, since each mutated text goes through both readers.
  const std::string seed =
      "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:7\n#EXT-X-MAP:URI=\"init.mp4\"\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\",IV=0x0102\n#EXTINF:2,\nseg 1.ts?x=1#f\n../up/seg2.ts\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=5,AUDIO=\"a\"\r\nhttp://[::1]:80/x\n//other/host.ts\n#EXT-X-ENDLIST\n";
  // The \x00 is one of the characters to choose from, so the length comes from sizeof, less one
  // for the terminator; strlen would stop at it.
  const char alphabet[] = "#:/\\?%\"=,URI .\r\n\x00\xff[]@a1-xX0";
  // The fixed seed repeats the same mutations on each run, so a failure can be reproduced.
  std::mt19937 rng(1234);
  for (int i = 0; i < testing::fuzzIterations() / 2; ++i) {
    std::string text = seed;
    for (int m = 0, n = 1 + static_cast<int>(rng() % 8); m < n; ++m) {
      // The position may equal the text's size, which suits only an insertion; erasing and
      // overwriting therefore check it first. Adding 1 also keeps the divisor above zero if the
      // text becomes empty. Away from the end, the three kinds of change are about equally likely.
      std::size_t pos = rng() % (text.size() + 1);
      char c = alphabet[rng() % (sizeof(alphabet) - 1)];
      if (rng() % 3 == 0 && pos < text.size()) {
        text.erase(pos, 1 + rng() % 4);
      } else if (rng() % 2 == 0 && pos < text.size()) {
        text[pos] = c;
      } else {
        text.insert(pos, 1, c);
      }
    }
    // A refused playlist is a fine result too; only accepted ones are checked.
    if (auto p = parseMediaPlaylist(text, kBase)) {
      for (const HLSSegment& s : p->Segments) {
        ASSERT_TRUE(s.URL.starts_with("http://") || s.URL.starts_with("https://")) << s.URL;
        ASSERT_TRUE(s.KeyURL.empty() || s.KeyURL.starts_with("http")) << s.KeyURL;
        ASSERT_TRUE(s.IV.empty() || s.IV.size() == 16);
        auto parsed = boost::urls::parse_uri(s.URL);
        ASSERT_TRUE(parsed && !parsed->host().empty()) << s.URL;
      }
    }
    if (auto v = parseMasterPlaylist(text, kBase)) {
      for (const Variant& x : *v) ASSERT_TRUE(boost::urls::parse_uri(x.URL)) << x.URL;
    }
  }
  // Random bytes of random lengths decrypt or fail cleanly.
  for (int i = 0; i < 2000; ++i) {
    std::string data(rng() % 80, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    auto out = decryptAES128(data, "0123456789abcdef", "", rng());
    // The length alone decides, for 0 to 79 bytes: bad padding is left in place and is not an
    // error, and 0 counts as a multiple of 16.
    ASSERT_EQ(static_cast<bool>(out), data.size() % 16 == 0);
    if (out) {
      // At most one block of padding may go. Adding 16 on the left avoids an unsigned subtraction,
      // which would wrap for empty data.
      ASSERT_GE(out->size() + 16, data.size());
    }
  }
}

// A playlist address short enough to live inside its string object (15 bytes or fewer) resolves the
// segments' addresses against itself, not against freed memory (found by the fuzzer under ASan).
TEST(HlsPlaylistShortBase, ResolvesAgainstAShortAddress) {
  // The lengths are 15, 16 and 9 bytes, so the first two lie on either side of the limit. The last
  // one ends in a slash and has no file name to replace.
  for (const std::string base : {"http://x/a.m3u8", "http://xy/a.m3u8", "http://x/"}) {
    SCOPED_TRACE(base);
    auto media = parseMediaPlaylist("#EXTM3U\n#EXTINF:1,\na.ts\n#EXT-X-ENDLIST\n", base);
    ASSERT_TRUE(media) << media.error().text();
    ASSERT_EQ(media->Segments.size(), 1u);
    // Everything up to and including the last slash stays, so all three bases keep their
    // directory.
    EXPECT_EQ(media->Segments[0].URL, base.substr(0, base.rfind('/') + 1) + "a.ts");
  }
  // The master reader resolves against the 15-byte address as well.
  auto master = parseMasterPlaylist("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n", "http://x/a.m3u8");
  ASSERT_TRUE(master) << master.error().text();
  ASSERT_EQ(master->size(), 1u);
  EXPECT_EQ(master->front().URL, "http://x/v.m3u8");
}

}  // namespace
}  // namespace marrowlight::download
