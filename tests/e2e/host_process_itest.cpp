// The real marrowlight executable as a child process: roles, exit statuses and the wire.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli/host_client.hpp"
#include "platform/process.hpp"
#include "protocol/framer.hpp"
#include "support/run_program.hpp"
#include "support/test_paths.hpp"
#include "util/json.hpp"

namespace marrowlight {
namespace {

// Runs the host executable and checks what a caller can observe: exit status, standard output and
// standard error. Most tests hand over the arguments and the whole input at once and look at the
// result after the process has ended. The last one keeps a client open instead, because it
// inspects the live process.
platform::RunResult runHost(std::vector<std::string> args, std::string input) {
  return testing::runProgram(testing::hostBinary(), std::move(args), std::move(input), std::chrono::seconds(30));
}

TEST(HostProcess, SetupVerbs) {
  // The extra argument after the verb is ignored.
  auto version = runHost({"--version", "extra"}, "");
  EXPECT_EQ(version.status.code, 0);
  EXPECT_EQ(version.out, "0.7.0\n");

  auto unsupported = runHost({"--Install"}, "");
  EXPECT_EQ(unsupported.status.code, 2);
  EXPECT_NE(unsupported.err.find("不支持的命令：--Install"), std::string::npos) << unsupported.err;
}

TEST(HostProcess, OriginArgumentWinsAndInputEndsQuietly) {
  // An extension origin among the arguments outweighs --version, so no version is printed. The
  // input ends before a first frame, which counts as a normal end.
  auto empty = runHost({"--version", "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}, "");
  EXPECT_EQ(empty.status.code, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "");
}

TEST(HostProcess, AnswersInOrderThenStopsAtAFramingError) {
  // The third frame has a string where an int64 is expected, which stops the host, so the fourth
  // gets no answer. An unknown action, as in the second, is answered and the host goes on.
  std::string input = protocol::encodeFrame(R"({"requestId":"1","action":"ping"})") +
                      protocol::encodeFrame(R"({"requestId":"2","action":"nope"})") +
                      protocol::encodeFrame(R"({"timeout":"soon"})") +
                      protocol::encodeFrame(R"({"requestId":"never"})");
  auto run = runHost({"--native-host"}, input);
  EXPECT_EQ(run.status.code, 0);
  util::StringReader out(run.out);
  util::StringWriter none;
  // Answers use the same framing as requests, so the host's own reader decodes them; the writer is
  // needed only to construct it.
  auto p = protocol::Protocol::New(out, none);
  auto first = p.ReadFrame();
  auto second = p.ReadFrame();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(util::Json::parse(*first)["result"]["version"], "0.7.0");
  EXPECT_EQ(util::Json::parse(*second)["error"]["code"], "UNKNOWN_ACTION");
  EXPECT_FALSE(p.ReadFrame()) << "no answer after the framing error";
  EXPECT_EQ(run.err,
            "[Marrowlight] json: cannot unmarshal string into field NativeRequest.timeout of type int64\n");
}

TEST(HostProcess, PingWithoutFFmpegOnThePath) {
  platform::RunOptions run;
  run.process.program = "/usr/bin/env";
  // env changes PATH for the host alone. It looks programs up in the new PATH, so the host must be
  // given as a path, not a bare name.
  run.process.args = {"PATH=/nonexistent", testing::hostBinary(), "--native-host"};
  run.input = protocol::encodeFrame(R"({"requestId":"p","action":"ping"})");
  run.timeout = std::chrono::seconds(30);
  auto result = platform::run(run);
  ASSERT_TRUE(result);
  EXPECT_NE(result->out.find(R"("ffmpeg":{"available":false})"), std::string::npos) << result->out;
}

// Answering ping must not load the HTTP stack: it is what keeps the host's start and idle memory small.
TEST(HostProcess, PingLeavesLibcurlUnloaded) {
  // The client keeps the host running after its answer, so its memory map can still be read.
  auto client = cli::HostClient::start(testing::hostBinary());
  ASSERT_TRUE(client);
  auto answer = client->exchange(R"({"requestId":"1","action":"ping"})");
  ASSERT_TRUE(answer);
  std::ifstream maps("/proc/" + std::to_string(client->pid()) + "/maps");
  std::stringstream text;
  text << maps.rdbuf();
  EXPECT_EQ(text.str().find("libcurl"), std::string::npos);
  // An unreadable map would give empty text and let the libcurl check pass for nothing.
  EXPECT_FALSE(text.str().empty());
  (void)client->finish();
}

}  // namespace
}  // namespace marrowlight
