/*
 * Checks which font names count as plain, with a table of accepted and refused names, and that the
 * family chosen for subtitles passes the same check.
 */
#include "platform/fonts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace marrowlight::platform {
namespace {

TEST(Fonts, PlainFontNames) {
  struct Case {
    std::string family;
    bool plain;
  };
  // The rows of 64 and 65 characters pin the longest accepted length, and the last row shows that
  // letters outside ASCII are refused.
  const Case cases[] = {
      {"WenQuanYi Micro Hei", true},
      {"Noto Sans CJK SC", true},
      {"Microsoft YaHei", true},
      {"Source_Han-Sans 2.004", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"", false},
      {" Leading", false},
      {"Trailing ", false},
      // Characters of the style syntax and the filter graph around it.
      {"Comma,Font", false},
      {"Colon:Font", false},
      {"Quote'Font", false},
      {"Equals=Font", false},
      {"Semi;Font", false},
      {"Back\\slash", false},
      {"[Bracket]", false},
      {"New\nLine", false},
      {"文泉驿微米黑", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPlainFontName(c.family), c.plain) << c.family;
}

TEST(Fonts, SubtitleFontIsAPlainNameAndStaysTheSame) {
  const std::string family = subtitleFontFamily();
  EXPECT_TRUE(isPlainFontName(family)) << family;
  // A choice that changed between calls would fail here.
  EXPECT_EQ(subtitleFontFamily(), family);
}

}  // namespace
}  // namespace marrowlight::platform
