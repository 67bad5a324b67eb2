// Base64, header names, Context and Channel, numbers and query components.
#include <gtest/gtest.h>

#include <thread>

#include "util/base64.hpp"
#include "util/channel.hpp"
#include "util/context.hpp"
#include "util/header_set.hpp"
#include "util/numbers.hpp"
#include "util/url.hpp"

namespace marrowlight::util {
namespace {

using namespace std::chrono_literals;

TEST(Base64, StandardIsStrict) {
  EXPECT_EQ(base64Encode("foob"), "Zm9vYg==");
  EXPECT_EQ(*base64Decode("Zm9vYmE="), "fooba");
  EXPECT_EQ(*base64Decode(""), "");
  // In order: missing padding, leftover bits that are not zero (h is 33, binary 100001, where g is
  // 100000), a line break, too much padding, a character of the URL-safe alphabet, padding alone,
  // a lone character, and padding in the middle.
  for (const char* bad : {"Zm9vYg", "Zm9vYh==", "Zm9v\nYg==", "Zm9vY===", "Zm9-Yg==", "====", "Z", "Zm=vYg=="}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
  std::string all;
  // The counter is an int because a char could not reach 256 and the loop would not end.
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(*base64Decode(base64Encode(all)), all);
}

TEST(Base64, UrlSafeIsUnpadded) {
  // The 16 bits split into 111110, 111111 and 1111 filled up with 00, that is 62, 63 and 60: one
  // character from each place where the alphabets differ, then the digit 8.
  EXPECT_EQ(base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(*base64UrlDecode("-_8"), "\xfb\xff");
  EXPECT_FALSE(base64UrlDecode("-_8="));
  EXPECT_FALSE(base64UrlDecode("+/8"));
}

TEST(HeaderSet, CanonicalNames) {
  EXPECT_EQ(canonicalHeaderName("content-type"), "Content-Type");
  EXPECT_EQ(canonicalHeaderName("X-FORWARDED-FOR"), "X-Forwarded-For");
  // A capital follows a hyphen, not a dot, so dlna and org stay in lower case.
  EXPECT_EQ(canonicalHeaderName("getcontentfeatures.dlna.org"), "Getcontentfeatures.dlna.org");
  // A space cannot occur in a header name, and such a name comes back unchanged.
  EXPECT_EQ(canonicalHeaderName("bad header"), "bad header");
  HeaderSet h;
  h.add("cookie", "a=1");
  h.add("COOKIE", "b=2");
  h.set("Range", "bytes=0-");
  EXPECT_EQ(h.values("Cookie")->size(), 2u);
  EXPECT_EQ(h.get("range"), "bytes=0-");
  h.remove("cOOkie");
  EXPECT_FALSE(h.has("Cookie"));
}

TEST(Context, CancellationFlowsDownNotUp) {
  Context parent = Context().withCancel();
  Context child = parent.withTimeout(10s);
  Context sibling = parent.withCancel();
  // The child goes first: once the parent is cancelled, nothing could show that the child's
  // cancellation stayed away from the parent and the sibling.
  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());
  parent.cancel();
  EXPECT_TRUE(sibling.done());
  EXPECT_TRUE(sibling.err().error().is(ErrorKind::kCanceled));
  Context().cancel();
  EXPECT_FALSE(Context().done()) << "the background context cannot be cancelled";
}

TEST(Context, DeadlineFiresTheStopToken) {
  Context ctx = Context().withTimeout(50ms);
  auto start = Clock::now();
  EXPECT_FALSE(ctx.sleepFor(10s));
  // The limit lies far above the 50ms deadline, to allow for a slow machine, and well below the
  // 10s sleep, so it still proves that the sleep was cut short.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(ctx.err().error().is(ErrorKind::kDeadlineExceeded));
  // A child inherits the earlier deadline of its parent.
  Context late = Context().withTimeout(20ms).withTimeout(1h);
  EXPECT_LE(*late.remaining(), 20ms);
}

TEST(Channel, BufferedCloseDrains) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_TRUE(ch.trySend(2));
  EXPECT_FALSE(ch.trySend(3));
  ch.close();
  // Closing refuses new values but keeps the buffered ones; receive() reports the end with nullopt
  // only after 1 and 2 have been taken.
  EXPECT_FALSE(ch.send(4));
  EXPECT_EQ(ch.receive(), 1);
  EXPECT_EQ(ch.receive(), 2);
  EXPECT_EQ(ch.receive(), std::nullopt);
}

TEST(Channel, UnbufferedSendWaitsForTheReceiver) {
  Channel<int> ch(0);
  std::atomic<bool> delivered{false};
  std::jthread sender([&] { delivered = ch.send(7); });
  // Gives the sender time to reach send(). If send() returned without a receiver, delivered would
  // normally be true by the check below.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(delivered.load());
  EXPECT_EQ(ch.receive(), 7);
  // The receiver may get 7 before the sender's thread has stored the result of send(), so the flag
  // is read only after the join.
  sender.join();
  EXPECT_TRUE(delivered.load());
  // A send that nobody takes gives up with its context and is withdrawn.
  Context ctx = Context().withTimeout(30ms);
  EXPECT_FALSE(ch.send(8, ctx));
  EXPECT_EQ(ch.tryReceive(), std::nullopt);
}

// Hexadecimal, nan and inf are forms that strtod accepts, yet they must be refused here. So must
// 1e999, which is well formed but too large for a double.
TEST(ParseReal, WholeTextMustBeANumber) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  const std::vector<Case> cases = {
      {"90", 90},
      {"90.5", 90.5},
      {"+7", 7},
      {"-7", -7},
      {".5", 0.5},
      {"5.", 5},
      {"1e3", 1000},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.2.3", std::nullopt},
      {"0x10", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"1e999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseReal(c.text), c.value);
  }
}

TEST(QueryValue, FirstDecodedValue) {
  EXPECT_EQ(queryValue("u=a%2Fb%3Fc&s=%2B", "u"), "a/b?c");
  EXPECT_EQ(queryValue("u=a%2Fb%3Fc&s=%2B", "s"), "+");
  // The escape %4 lacks its second digit, so that pair is skipped and the next a supplies the
  // value.
  EXPECT_EQ(queryValue("a=%4&a=5", "a"), "5");
  EXPECT_EQ(queryValue("a=1&b=2&a=3", "a"), "1");
  EXPECT_EQ(queryValue("a=x%20y+z", "a"), "x y z");
  EXPECT_EQ(queryValue("a", "a"), "");
  EXPECT_EQ(queryValue("a=%zz&a=2", "a"), "2");
  // A semicolon does not separate pairs: the whole piece a=1;b=2 is dropped, which leaves a=3.
  EXPECT_EQ(queryValue("a=1;b=2&a=3", "a"), "3");
  EXPECT_EQ(queryValue("ab=1", "a"), std::nullopt);
  EXPECT_EQ(queryValue("", "a"), std::nullopt);
}

TEST(QueryComponent, FormEncodingRoundTrips) {
  // The é is two UTF-8 bytes, C3 and A9, and each is escaped by itself.
  EXPECT_EQ(encodeQueryComponent("a b&c=d/é~._-"), "a+b%26c%3Dd%2F%C3%A9~._-");
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(decodeQueryComponent(encodeQueryComponent(all)), all);
  EXPECT_EQ(decodeQueryComponent("%zz"), std::nullopt);
  EXPECT_EQ(decodeQueryComponent("50%"), std::nullopt);
}

}  // namespace
}  // namespace marrowlight::util
