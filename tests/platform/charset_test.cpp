// The system's character-set converters: the sets device documents come in, read to UTF-8; names the
// system does not know and bytes that are not valid in the named set are errors, never a guess.
#include "platform/charset.hpp"

#include <gtest/gtest.h>

#include <string>

namespace marrowlight::platform {
namespace {

TEST(ConvertCharsetToUTF8, ReadsTheSetsDevicesUse) {
  struct Case {
    const char* charset;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"GBK", "\xBF\xCD\xCC\xFC\xB5\xE7\xCA\xD3", "客厅电视"},
      {"gbk", "TV \xB2\x74", "TV 瞭"},  // a GBK character outside GB2312; names in any letter case
      {"Big5", "\xAB\xC8\xC6\x55\xB9\x71\xB5\xF8", "客廳電視"},
      {"Shift_JIS", "\x8B\x8F\x8A\xD4\x83\x65\x83\x8C\x83\x72", "居間テレビ"},
      {"windows-1252", "Caf\xE9 \x80", "Café €"},
      {"KOI8-R", "\xE7\xCF\xD3\xD4\xC9\xCE\xC1\xD1", "Гостиная"},
      {"ISO-8859-15", "\xA4", "€"},
      {"GBK", "", ""},
      {"GBK", "plain ASCII <a/>", "plain ASCII <a/>"},
  };
  for (const Case& c : cases) {
    auto r = convertCharsetToUTF8(c.charset, c.bytes);
    if (!r) {
      ADD_FAILURE() << c.charset << ": " << r.error().message();
      continue;
    }
    EXPECT_EQ(*r, c.want) << c.charset;
  }
}

TEST(ConvertCharsetToUTF8, ReadsGB18030WithItsFourByteSequences) {
  auto r = convertCharsetToUTF8("GB18030", "\xBF\xCD\xCC\xFC \x95\x32\x82\x36");
#ifdef _WIN32
  // Windows has code page 54936; wine, which runs these tests off Windows, does not.
  if (!r && r.error().message() == "unknown character set \"GB18030\"") GTEST_SKIP() << "no code page 54936";
#endif
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "客厅 𠀀");
}

TEST(ConvertCharsetToUTF8, RefusesUnknownNamesAndInvalidBytes) {
  struct Case {
    const char* charset;
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"x-no-such-set", "abc", "unknown character set \"x-no-such-set\""},
      {"", "abc", "unknown character set \"\""},
      {"GBK//TRANSLIT", "abc", "unknown character set \"GBK//TRANSLIT\""},  // no converter options
      {"GBK//IGNORE", "\xFF", "unknown character set \"GBK//IGNORE\""},
      {"GBK", "ok \xBF", "text is not valid GBK"},           // ends inside a two-byte sequence
      {"GBK", "\xFF\xFF\xFF\xFF", "text is not valid GBK"},  // 0xFF starts no GBK sequence
      {"Shift_JIS", "\x81\x20", "text is not valid Shift_JIS"},
  };
  for (const Case& c : cases) {
    auto r = convertCharsetToUTF8(c.charset, c.bytes);
    ASSERT_FALSE(r.has_value()) << c.charset << " gave " << *r;
    EXPECT_EQ(r.error().message(), c.error) << c.charset;
  }
  EXPECT_FALSE(convertCharsetToUTF8(std::string(41, 'a'), "abc").has_value());
}

}  // namespace
}  // namespace marrowlight::platform
