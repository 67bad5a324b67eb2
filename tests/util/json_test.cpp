/*
 * Checks parseJson and dumpJson on fixed documents, then parseJson on random ones. The fixed cases
 * settle the grammar, number kinds, text encoding and depth limit. The fuzz test damages valid
 * seeds and compares only whether both parsers accept the result, not the values they read.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/test_paths.hpp"

namespace marrowlight::util {
namespace {

// The bytes c0 af are an overlong slash and ed a0 80 an encoded surrogate, so both are refused as
// invalid UTF-8.
TEST(JsonParse, AcceptsAndRejectsLikeTheGrammar) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"null", true}, {" {\"a\" : [1, -2, 3.5e2, true, false, null, \"x\"]} ", true},
      {"\"\\u00e9\\ud83d\\ude00\\n\"", true}, {"-0", true}, {"1E+2", true},
      {"", false}, {"{", false}, {"[1,]", false}, {"{\"a\":1,}", false}, {"01", false}, {"1.", false},
      {"+1", false}, {".5", false}, {"\"\x01\"", false}, {"\"\\x\"", false}, {"tru", false}, {"nul", false},
      {"\"\xff\"", false}, {"\"\xc0\xaf\"", false}, {"\"\xed\xa0\x80\"", false}, {"[1] [2]", false},
      {"1e999", false}, {"\"abc", false}, {"{\"a\" 1}", false}, {"{1:2}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(parseJson(c.text)), c.ok) << c.text;
}

TEST(JsonParse, ValuesAndNumberKinds) {
  // The value of u is 2^64 - 1, which fits an unsigned 64-bit integer but no signed one.
  auto j = parseJson(R"({"i":-5,"u":18446744073709551615,"f":1.5,"big":1e300,"s":"\u00e9\ud83d\ude00","a":1,"a":2})");
  ASSERT_TRUE(j);
  EXPECT_TRUE((*j)["i"].is_number_integer());
  EXPECT_EQ((*j)["i"].get<std::int64_t>(), -5);
  EXPECT_TRUE((*j)["u"].is_number_unsigned());
  EXPECT_TRUE((*j)["f"].is_number_float());
  EXPECT_EQ((*j)["s"].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ((*j)["a"], 2) << "a repeated key keeps its last value";
  // Lone surrogates become U+FFFD instead of failing the whole document.
  EXPECT_EQ(parseJson(R"("\udc00x")")->get<std::string>(), "\xef\xbf\xbdx");
  // Nesting is bounded, not a stack overflow.
  EXPECT_FALSE(parseJson(std::string(100000, '[')));
}

TEST(JsonWrite, RealsInShortestFormWithoutFraction) {
  // A plain double of 600 would be written by nlohmann as 600.0.
  EXPECT_EQ(dumpJson(jsonReal(600)), "600");
  EXPECT_EQ(dumpJson(jsonReal(600.5)), "600.5");
  EXPECT_EQ(dumpJson(jsonReal(0.1)), "0.1");
  EXPECT_EQ(dumpJson(jsonReal(-3)), "-3");
  EXPECT_EQ(dumpJson(Json{{"t", "\xff"}}), "{\"t\":\"\xef\xbf\xbd\"}") << "bad UTF-8 is replaced, not thrown";
}

// Differential run against nlohmann's own parser: both accept or both reject every mutated document.
TEST(JsonParseFuzz, AgreesWithAReferenceParser) {
  const std::string seeds[] = {R"({"a":[1,2.5e-3,{"b":null}],"c":"d\"e","f":true})", R"([-0.0, "é", {}])"};
  const char alphabet[] = "{}[],:\"\\0123456789.eE+-tfnul ae\xc3\xa9\x01";
  // The fixed seed yields the same documents on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < marrowlight::testing::fuzzIterations(); ++i) {
    std::string doc = seeds[rng() % 2];
    for (int m = 0, n = 1 + static_cast<int>(rng() % 3); m < n; ++m) {
      // The position may equal the length, which lets an insertion append; erasing and replacing
      // must therefore check it first.
      std::size_t pos = rng() % (doc.size() + 1);
      switch (rng() % 3) {
        case 0: if (pos < doc.size()) doc.erase(pos, 1); break;
        // Subtracting 1 leaves out the terminating NUL. The two bytes of é are drawn separately,
        // so broken UTF-8 arises too.
        case 1: doc.insert(pos, 1, alphabet[rng() % (sizeof(alphabet) - 1)]); break;
        default: if (pos < doc.size()) doc[pos] = alphabet[rng() % (sizeof(alphabet) - 1)]; break;
      }
    }
    bool ours = static_cast<bool>(parseJson(doc));
    bool reference = Json::accept(doc);
    ASSERT_EQ(ours, reference) << doc;
  }
}

}  // namespace
}  // namespace marrowlight::util
