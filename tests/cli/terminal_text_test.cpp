// Text from renderers and the host made safe for a terminal: control characters shown, printable UTF-8 kept.
#include "cli/terminal_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/json.hpp"

namespace marrowlight::cli {
namespace {

using namespace std::string_literals;

TEST(ForTerminal, ShowsControlsAndBrokenUtf8AndKeepsPrintableText) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Living Room TV", "Living Room TV"},
      {"客厅电视 📺", "客厅电视 📺"},
      {"caf\xc3\xa9 \xc2\xa0!", "caf\xc3\xa9 \xc2\xa0!"},  // é and a no-break space (U+00A0) are printable
      {"\x1b]0;pwned\x07TV", "\\x1b]0;pwned\\x07TV"},      // retitles the terminal
      {"\x1b[2J", "\\x1b[2J"},                             // clears the screen
      {"a\tb", "a b"},
      {"a\nb\r", "a\\x0ab\\x0d"},
      {"a\0b"s, "a\\x00b"},
      {"\x7f", "\\x7f"},
      {"\xc2\x9b"
       "2J",
       "\\x9b2J"},            // U+009B, the one-character CSI
      {"\xc2\x85", "\\x85"},  // U+0085, next line
      {"\x9b"
       "2J",
       "\\x9b2J"},                                   // a lone CSI byte
      {"\xc0\xaf", "\\xc0\\xaf"},                    // an overlong "/"
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      {"\xe4\xb8", "\\xe4\\xb8"},                    // cut short
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(forTerminal(c.in), c.want) << c.in;
}

TEST(JsonForTerminal, EscapesControlsInsideStringsAndKeepsTheDocument) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"({"a":"x\u001by"})", R"({"a":"x\u001by"})"},
      {"{\"a\":\"\x7f\"}", R"({"a":"\u007f"})"},
      {"{\"a\":\"\xc2\x9b"
       "2J\"}",
       R"({"a":"\u009b2J"})"},
      {"{\"a\":\"\\\\\",\"b\":\"\x7f\"}",
       R"({"a":"\\","b":"\u007f"})"},                               // an escaped backslash ends no string
      {"{\"a\":\"\\\"\x7f\"}", R"({"a":"\"\u007f"})"},              // nor does an escaped quote
      {"{\n  \"a\": \"x\ty\"\n}", "{\n  \"a\": \"x\\u0009y\"\n}"},  // white space outside strings stays
      {"{\"a\":\"\x9b\"}", R"({"a":"\ufffd"})"},
      {"{\"名\":\"客厅\"}", "{\"名\":\"客厅\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonForTerminal(c.in), c.want) << c.in;
}

TEST(JsonForTerminal, EveryControlCharacterKeepsItsValue) {
  std::string all;
  for (char32_t cp = 0; cp <= 0xA0; ++cp) {
    if (cp < 0x80) {
      all.push_back(static_cast<char>(cp));
    } else {
      all.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      all.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  const util::Json value = {{"name", all}};
  for (const std::string& written : {util::dumpJson(value), value.dump(2)}) {
    const std::string shown = jsonForTerminal(written);
    for (unsigned char b : shown) EXPECT_FALSE(b < 0x20 && b != '\n') << "raw control " << int(b);
    EXPECT_EQ(shown.find("\x7f"), std::string::npos);
    EXPECT_EQ(shown.find("\xc2\x9b"), std::string::npos);
    auto back = util::parseJson(shown);
    ASSERT_TRUE(back) << shown;
    EXPECT_EQ(*back, value);
  }
}

}  // namespace
}  // namespace marrowlight::cli
