/*
 * Feeds framed native messages to the host loop through in-memory streams and checks its answers
 * and diagnostics. runHost wires up the streams, runs the loop until it returns, then decodes the
 * output with the same protocol reader, so the tests compare parsed JSON instead of bytes. A
 * further test covers the argument check that selects the host role. No process or real pipe is
 * involved.
 */
#include "host/host_loop.hpp"

#include <gtest/gtest.h>

#include "protocol/framer.hpp"
#include "support/test_paths.hpp"
#include "util/json.hpp"

namespace marrowlight::host {
namespace {

using util::StringReader;
using util::StringWriter;

struct Run {
  std::vector<util::Json> responses;
  std::string err;
  std::string rawOut;
};

// The output stream starts failing after failOutputAfter bytes; the SIZE_MAX default leaves it
// effectively unlimited. Decoding stops at the first frame that cannot be read whole, so a partly
// written answer is not counted in responses.
Run runHost(const std::string& input, std::size_t failOutputAfter = SIZE_MAX) {
  StringReader in(input);
  StringWriter out, err;
  out.failAfter(failOutputAfter);
  runNativeHost(in, out, err);
  Run run{{}, err.data(), out.data()};
  StringReader back(out.data());
  StringWriter none;
  auto p = protocol::Protocol::New(back, none);
  for (;;) {
    auto body = p.ReadFrame();
    if (!body) break;
    run.responses.push_back(util::Json::parse(*body));
  }
  return run;
}

std::string frame(const std::string& body) { return protocol::encodeFrame(body); }

TEST(RoleDecision, AnyOriginArgumentSelectsTheHost) {
  EXPECT_TRUE(isNativeInvocation({"--version", "chrome-extension://abc/"}));
  EXPECT_TRUE(isNativeInvocation({"x", "--native-host"}));
  EXPECT_FALSE(isNativeInvocation({"--version"}));
  EXPECT_FALSE(isNativeInvocation({}));
  // Both the flag and the origin prefix are matched case-sensitively.
  EXPECT_FALSE(isNativeInvocation({"--Native-host", "Chrome-extension://x/"}));
}

TEST(HostLoop, QuietEnds) {
  for (std::string input : {std::string(), std::string("\x02\x00", 2), frame("{}").substr(0, 6)}) {
    auto run = runHost(input);
    EXPECT_TRUE(run.err.empty()) << run.err;
  }
  // A whole frame before the quiet end is answered.
  auto run = runHost(frame("{}") + std::string("\x10\x00", 2));
  EXPECT_EQ(run.responses.size(), 1u);
  EXPECT_TRUE(run.err.empty());
}

TEST(HostLoop, UnknownActionsAnswerWithTheActionText) {
  auto run = runHost(frame("{}") + frame(R"({"requestId":"a","action":"Ping"})") +
                     frame(R"({"requestId":"b","action":"stop"})") + frame(R"({"requestId":"c","action":"capabilities"})"));
  ASSERT_EQ(run.responses.size(), 4u);
  // Comparing the dumped text also pins the member order and the unescaped UTF-8. A request
  // without requestId or action is answered with both taken as empty strings.
  EXPECT_EQ(util::dumpJson(run.responses[0]),
            R"({"requestId":"","ok":false,"error":{"code":"UNKNOWN_ACTION","message":"未知操作："}})");
  EXPECT_EQ(run.responses[1]["error"]["message"], "未知操作：Ping");
  EXPECT_EQ(run.responses[2]["error"]["message"], "未知操作：stop");
  EXPECT_EQ(run.responses[3]["error"]["message"], "未知操作：capabilities");
  for (const auto& r : run.responses) EXPECT_FALSE(r.contains("result"));
}

TEST(HostLoop, FramingErrorsEndWithOneDiagnosticLineAndNoAnswer) {
  struct Case {
    std::string input;
    // An empty line means the exact wording is left open, and just the prefix and the single-line
    // shape are checked.
    std::string line;
  } cases[] = {
      {std::string("\x01\x00\x00\x01", 4) + "{}", "[Marrowlight] native message is too large: 16777217\n"},
      {frame("[1]") + frame("{}"), "[Marrowlight] json: cannot unmarshal array into value of type NativeRequest\n"},
      {frame(R"({"timeout":"5"})") + frame("{}"), ""},
      {frame("") + frame("{}"), ""},
  };
  for (const auto& c : cases) {
    auto run = runHost(c.input);
    EXPECT_TRUE(run.responses.empty()) << c.input;
    // Must come first: for an empty string, find returns npos and size() - 1 wraps to the same
    // value, so the next check would pass.
    ASSERT_FALSE(run.err.empty());
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    EXPECT_TRUE(run.err.starts_with("[Marrowlight] ")) << run.err;
    if (!c.line.empty()) {
      EXPECT_EQ(run.err, c.line);
    }
  }
}

TEST(HostLoop, BrokenOutputEndsTheLoopWithADiagnostic) {
  // The first response goes through; the second write fails and nothing after it is read.
  // Each answer here is a 94-byte frame.
  auto run = runHost(frame(R"({"requestId":"1"})") + frame(R"({"requestId":"2"})") + frame("{}"), 150);
  EXPECT_EQ(run.responses.size(), 1u);
  EXPECT_TRUE(run.err.starts_with("[Marrowlight] write")) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
}

TEST(HostLoop, PingAnswersTheFixedReport) {
  // The extra member "unknown" must be ignored, not rejected.
  auto run = runHost(frame(R"({"requestId":"p","action":"ping","unknown":true})"));
  ASSERT_EQ(run.responses.size(), 1u);
  const auto& r = run.responses[0];
  EXPECT_EQ(r["requestId"], "p");
  EXPECT_EQ(r["ok"], true);
  const auto& result = r["result"];
  std::vector<std::string> keys;
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"capabilities", "ffmpeg", "platform", "runtime", "version"}));
  EXPECT_EQ(result["capabilities"].size(), 10u);
  EXPECT_EQ(result["capabilities"][0], "dlna-discovery");
  EXPECT_EQ(result["capabilities"][9], "transport-seek");
  EXPECT_EQ(result["version"], "0.7.0");
  EXPECT_EQ(result["platform"], testing::machinePlatformName());
  // Whether FFmpeg is found depends on the machine, so the test requires the member but not its
  // value.
  EXPECT_TRUE(result["ffmpeg"].contains("available"));
}

}  // namespace
}  // namespace marrowlight::host
