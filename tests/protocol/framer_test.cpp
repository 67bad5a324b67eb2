/*
 * Exercises the native message framing, in which a four-byte length comes before a JSON body. The
 * reading tests build a frame as a string and push it through a fresh in-memory protocol, then
 * look at either the kind of error or the decoded request. The writing test goes the other way and
 * inspects the bytes that reach the output. The rest covers how errors become response objects,
 * and a randomized run feeds damaged frames through the same reading path. The tests share helpers
 * but no state, so they can run in any order.
 */
#include "protocol/framer.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/test_paths.hpp"
#include "util/json.hpp"

namespace marrowlight::protocol {
namespace {

using util::ErrorKind;
using util::StringReader;
using util::StringWriter;

// The low byte comes first, whatever the host's byte order: 16777217 is 0x01000001 and becomes 01
// 00 00 01.
std::string lengthPrefix(std::uint32_t n) {
  return std::string{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                     static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
}

// Every call gets its own reader, writer and Protocol, so nothing left over from one frame can
// affect the next. The chunk argument goes to the StringReader and lets a test vary how the input
// is handed out.
util::Status readOne(std::string input, NativeRequest& request, std::size_t chunk = SIZE_MAX) {
  StringReader in(std::move(input), chunk);
  StringWriter out;
  auto p = Protocol::New(in, out);
  return p.Read(request);
}

TEST(Framer, EndsOfInputAreTold) {
  // The kind depends on where the input stops. Nothing at all, or a full prefix with no body byte
  // after it, is kEndOfInput; stopping inside the prefix or inside the body (4 of 10 bytes here)
  // is kUnexpectedEnd.
  struct Case {
    std::string input;
    ErrorKind kind;
  } cases[] = {
      {"", ErrorKind::kEndOfInput},
      {"\x05\x00", ErrorKind::kUnexpectedEnd},
      {lengthPrefix(10), ErrorKind::kEndOfInput},
      {lengthPrefix(10) + "{\"a\"", ErrorKind::kUnexpectedEnd},
  };
  for (const auto& c : cases) {
    NativeRequest r;
    auto s = readOne(c.input, r);
    ASSERT_FALSE(s) << c.input.size();
    EXPECT_TRUE(s.error().is(c.kind)) << c.input.size() << ": " << s.error().text();
  }
}

TEST(Framer, LengthLimitIsInclusive) {
  NativeRequest r;
  // Only two body bytes follow the prefix, so getting the size error rather than an end-of-input
  // error shows that the length is judged before the body is read.
  auto over = readOne(lengthPrefix(16777217) + "{}", r);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "native message is too large: 16777217");

  // Exactly 16 MiB is read: a JSON object padded with spaces to the limit.
  std::string body = R"({"action":"ping","requestId":"big"})";
  body.append(16777216 - body.size(), ' ');
  ASSERT_TRUE(readOne(lengthPrefix(16777216) + body, r, 65536));
  EXPECT_EQ(r.RequestID, "big");
  EXPECT_EQ(r.Action, "ping");
}

// Wrong types, fractions in integer fields and trailing text are refused, while unknown keys, null
// fields and a bare null pass. The integer fields hold more than 32 bits: 5000000000 is accepted,
// but 9223372036854775808, one above the signed 64-bit maximum, is not.
TEST(Framer, DecodingIsStrict) {
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {"", false},
      {"[1]", false},
      {"42", false},
      {"null", true},
      {"{}", true},
      {"nope", false},
      {R"({"timeout":"5"})", false},
      {R"({"threads":1.5})", false},
      {R"({"requestId":7})", false},
      {R"({"media":{"duration":"long"}})", false},
      {R"({"media":{"video":{"codecid":7.5}}})", false},
      {R"({"media":{"headers":{"Referer":1}}})", false},
      {R"({"device":[]})", false},
      {R"({"action":"ping","extra":{"x":[1,2]}})", true},
      {R"({"timeout":null,"media":null,"device":null})", true},
      {R"({"action":"ping"} trailing)", false},
      {R"({"threads":5000000000,"media":{"video":{"codecid":4294967297}}})", true},
      {R"({"threads":9223372036854775808})", false},
  };
  for (const auto& c : cases) {
    NativeRequest r;
    auto s = readOne(lengthPrefix(static_cast<std::uint32_t>(c.body.size())) + c.body, r);
    EXPECT_EQ(static_cast<bool>(s), c.ok) << c.body;
    // These frames are complete, so a decoding failure must not look like the stream ending.
    if (!s) {
      EXPECT_FALSE(s.error().is(ErrorKind::kEndOfInput)) << c.body;
      EXPECT_FALSE(s.error().is(ErrorKind::kUnexpectedEnd)) << c.body;
    }
  }
}

TEST(Framer, DecodesTheWholeRequestRecord) {
  std::string body = R"({"requestId":"r1","action":"cast","data":"QUJD","timeout":2500,"taskId":"t","captureId":"c",
    "threads":4,"command":"seek","position":12.5,"volume":30,
    "device":{"id":"uuid:1","name":"TV","avTransport":{"serviceType":"urn:x","controlURL":"http://10.0.0.2/c"}},
    "media":{"kind":"split","duration":600,"size":1234,"headers":{"Referer":"https://a/"},
      "video":{"url":"https://v","codecid":7,"bitrate":1e6},"audio":{"url":"https://a"},
      "segments":[{"url":"https://s/1","duration":0}]}})";
  NativeRequest r;
  ASSERT_TRUE(readOne(lengthPrefix(static_cast<std::uint32_t>(body.size())) + body, r));
  EXPECT_EQ(r.Timeout, 2500);
  EXPECT_EQ(r.Threads, 4);
  EXPECT_DOUBLE_EQ(r.Position, 12.5);
  EXPECT_EQ(r.Device.AVTransport.ControlURL, "http://10.0.0.2/c");
  // An object missing from the JSON stays an empty optional, whereas the missing audio codecid
  // below reads as 0.
  EXPECT_FALSE(r.Device.RenderingControl.has_value());
  ASSERT_TRUE(r.Media.Video.has_value());
  EXPECT_EQ(r.Media.Video->CodecID, 7);
  EXPECT_EQ(r.Media.Audio->CodecID, 0);
  EXPECT_EQ(r.Media.Size, 1234);
  ASSERT_EQ(r.Media.Segments.size(), 1u);
  // Integral reals go back out without a fraction; absent headers are written as null.
  auto media = model::toJson(r.Media);
  EXPECT_EQ(media["duration"].dump(), "600");
  model::Media empty;
  EXPECT_EQ(util::dumpJson(model::toJson(empty)),
            R"({"site":"","kind":"","url":"","contentType":"","title":"","quality":"","duration":0,)"
            R"("currentTime":0,"pageUrl":"","headers":null})");
}

TEST(Framer, WriteLimitIsInclusiveAndNothingIsWrittenWhenOver) {
  // {"a":"xxxx"} has 8 bytes of framing around the text.
  auto bodyOf = [](std::size_t total) { return util::Json{{"a", std::string(total - 8, 'x')}}; };
  StringReader in("");
  StringWriter out;
  auto p = Protocol::New(in, out);
  ASSERT_TRUE(p.Write(bodyOf(1048576)));
  // The limit counts the JSON body alone; the four prefix bytes come on top of it.
  EXPECT_EQ(out.data().size(), 1048576u + 4);
  EXPECT_EQ(out.data().substr(0, 4), lengthPrefix(1048576));

  StringWriter out2;
  auto p2 = Protocol::New(in, out2);
  auto s = p2.Write(bodyOf(1048577));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "native response is too large: 1048577");
  // Not even the prefix may go out, or the peer would wait for a body that never comes.
  EXPECT_TRUE(out2.data().empty());
}

TEST(Framer, SerializeErrorLooksOnlyAtTheOutermostError) {
  auto plain = serializeError(util::Error("download task not found"));
  EXPECT_EQ(util::dumpJson(toJson(plain)), R"({"code":"NATIVE_ERROR","message":"download task not found"})");

  auto app = serializeError(util::Error::app("INVALID_DEVICE", "DLNA 设备信息无效"));
  EXPECT_EQ(util::dumpJson(toJson(app)), R"({"code":"INVALID_DEVICE","message":"DLNA 设备信息无效"})");

  // The inner error carries INVALID_DEVICE, yet the plain wrapper around it decides both code and
  // message.
  auto wrapped = serializeError(util::Error::wrap("cast: DLNA 设备信息无效",
                                                  util::Error::app("INVALID_DEVICE", "DLNA 设备信息无效")));
  EXPECT_EQ(wrapped.Code, "NATIVE_ERROR");
  EXPECT_EQ(wrapped.Message, "cast: DLNA 设备信息无效");

  auto details = serializeError(util::Error::app("DLNA_SOAP_ERROR", "x", util::Json{{"status", 500}}));
  EXPECT_EQ(util::dumpJson(toJson(details)), R"({"code":"DLNA_SOAP_ERROR","message":"x","details":{"status":500}})");
}

// Random frames must end in a clean error or a decoded request: never a crash, a hang or a read past the
// input. Mutations of a valid frame hit the length prefix and the JSON alike.
TEST(FramerFuzz, RandomAndMutatedFramesNeverCrash) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(20261215);
  const std::string seed = lengthPrefix(40) + R"({"requestId":"1","action":"ping","x":[1]})";
  int decoded = 0;
  for (int i = 0; i < marrowlight::testing::fuzzIterations(); ++i) {
    std::string input = seed;
    int mutations = 1 + static_cast<int>(rng() % 4);
    for (int m = 0; m < mutations; ++m) {
      switch (rng() % 4) {
        case 0: input[rng() % input.size()] = static_cast<char>(rng()); break;
        case 1: input.resize(rng() % (input.size() + 1)); break;
        case 2: input.insert(rng() % (input.size() + 1), 1, static_cast<char>(rng())); break;
        // The min keeps substr from throwing when earlier mutations left fewer than four bytes.
        default: input = lengthPrefix(rng() % 64) + input.substr(std::min<std::size_t>(4, input.size())); break;
      }
      // Truncation can leave nothing, and the next mutation may take a remainder by input.size(),
      // which must not be zero.
      if (input.empty()) input = "\x01";
    }
    NativeRequest r;
    if (readOne(input, r, 1 + rng() % 7)) ++decoded;
  }
  // Guards against a run that passes only because every frame was rejected.
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace marrowlight::protocol
