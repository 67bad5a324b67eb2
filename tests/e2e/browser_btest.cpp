// The real host driven by a real headless Chromium through native messaging.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process.hpp"
#include "support/test_paths.hpp"
#include "util/json.hpp"

namespace marrowlight {
namespace {

namespace fs = std::filesystem;
using util::Json;

// The harness runs Chromium with the wrapper as its native host, sends the scripted requests and
// prints one JSON object per line. The test then checks the host's answers, the closing summary
// and the arguments the wrapper logged.
TEST(Browser, PingAndUnknownActionThroughChromium) {
  fs::path harness = fs::path(testing::sharedDir()) / "peers/chromium/run-nm-test.sh";
  if (!fs::exists("/usr/bin/chromium") || !fs::exists(harness)) GTEST_SKIP() << "Chromium or its harness missing";

  // A wrapper records the arguments Chromium passes, then becomes the real host.
  fs::path dir = fs::path(testing::scratchDir()) / "browser";
  fs::create_directories(dir);
  fs::path argvLog = dir / "argv.txt";
  fs::path wrapper = dir / "host.sh";
  // The shell prints only to the log, since standard output carries the native messages, and exec
  // lets the host take over the same pipes and process id.
  std::ofstream(wrapper) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << argvLog.string() << "'\nexec '"
                         << testing::hostBinary() << "' \"$@\"\n";
  ::chmod(wrapper.c_str(), 0755);
  fs::path script = dir / "script.json";
  std::ofstream(script) << R"({"mode":"both","timeout_ms":20000,"requests":[)"
                        << R"({"requestId":"b1","action":"ping"},)"
                        << R"({"requestId":"b2","action":"Ping","extra":[1,2]},)"
                        << R"({"action":""}]})";

  platform::RunOptions run;
  run.process.program = "/bin/bash";
  run.process.args = {harness.string(), "-n", "org.marrowlight.native", wrapper.string(), script.string()};
  run.captureStdout = true;
  run.captureStderr = true;
  run.timeout = std::chrono::seconds(180);
  auto result = platform::run(run);
  ASSERT_TRUE(result) << result.error().text();
  // A harness that started but failed is told apart from one that could not be run, and its error
  // output is shown.
  ASSERT_TRUE(result->success()) << result->err;

  std::vector<Json> answers;
  Json end;
  std::istringstream lines(result->out);
  for (std::string line; std::getline(lines, line);) {
    Json j = Json::parse(line);
    if (j.value("event", "") == "end") end = j;
    if (j.contains("i")) answers.push_back(j);
  }
  // Three requests give six answers because the script's mode is "both". The index `i`, not the
  // position of the line, tells which request an answer belongs to.
  ASSERT_EQ(answers.size(), 6u) << result->out;
  for (const auto& a : answers) {
    // This `ok` is the harness's word that an answer arrived; the host's own `ok` is inside
    // `response` and is false for the unknown actions.
    ASSERT_TRUE(a.value("ok", false)) << a.dump();
    const Json& r = a["response"];
    int i = a["i"];
    if (i == 0) {
      EXPECT_EQ(r["requestId"], "b1");
      EXPECT_EQ(r["ok"], true);
      EXPECT_EQ(r["result"]["version"], "0.7.0");
      EXPECT_EQ(r["result"]["platform"], testing::machinePlatformName());
      EXPECT_EQ(r["result"]["capabilities"].size(), 10u);
    } else if (i == 1) {
      // Comparing the whole text also fixes the order of the keys and the unescaped message.
      // Action names are case-sensitive: "Ping" is not "ping".
      EXPECT_EQ(util::dumpJson(r),
                R"({"requestId":"b2","ok":false,"error":{"code":"UNKNOWN_ACTION","message":"未知操作：Ping"}})");
    } else {
      // A request without an id is still answered, with an empty `requestId`.
      EXPECT_EQ(util::dumpJson(r),
                R"({"requestId":"","ok":false,"error":{"code":"UNKNOWN_ACTION","message":"未知操作："}})");
    }
  }
  EXPECT_EQ(end["failed"], 0);
  EXPECT_TRUE(end["leftover"].empty()) << "a host outlived the browser: " << end.dump();

  // Chromium started the host with the extension's origin as its only argument.
  std::ifstream in(argvLog);
  // The wrapper logs one argument per line, so the first line is the first argument.
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "chrome-extension://ngifnnpnknglofkabncnhbfimlekfpmf/");
}

}  // namespace
}  // namespace marrowlight
