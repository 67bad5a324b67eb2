// Installing for real Chromium: after `marrowlight --install` (no terminal) in a throwaway home, headless
// Chromium using that home's Chromium profile starts the installed copy and gets the exact "ping" answer;
// after `marrowlight --uninstall`, and after the extension's own "uninstall" request, it can no longer start
// it, and the home is as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ffmpeg/detect.hpp"
#include "host/native_host.hpp"
#include "platform/process.hpp"
#include "support/run_program.hpp"
#include "support/setup_home.hpp"
#include "support/test_paths.hpp"
#include "util/json.hpp"

namespace marrowlight {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::Json;

class ChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = fs::path(testing::sharedDir()) / "peers/chromium/run-nm-test.sh";
    if (!fs::exists("/usr/bin/chromium") || !fs::exists(harness_))
      GTEST_SKIP() << "Chromium or its harness missing";
  }

  int runSetup(const std::string& program, const std::string& verb) {
    const platform::RunResult result = testing::runProgram(program, {verb});
    EXPECT_TRUE(result.success()) << verb << ": " << result.out << result.err;
    return result.status.code;
  }

  // Sends `requests` (one host process each) from the test extension in Chromium with the profile
  // `profile`, whose NativeMessagingHosts folder an installer filled (or emptied); gives one line per
  // request.
  std::vector<Json> send(const fs::path& profile, const std::string& requests) {
    fs::path script = profile.parent_path() / "script.json";
    std::ofstream(script) << R"({"mode":"send","timeout_ms":20000,"requests":[)" << requests << "]}";
    platform::RunOptions run;
    run.process.program = "/bin/bash";
    run.process.args = {harness_.string(), "-n", "org.marrowlight.native", "--no-register", "--user-data-dir",
                        profile.string(),  "-",  script.string()};
    run.captureStdout = true;
    run.captureStderr = true;
    run.timeout = 180s;
    auto result = platform::run(run);
    fs::remove(script);
    EXPECT_TRUE(result && result->success()) << (result ? result->err : result.error().text());
    std::vector<Json> answers;
    if (!result) return answers;
    std::istringstream lines(result->out);
    for (std::string line; std::getline(lines, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("i")) answers.push_back(j);
    }
    return answers;
  }

  fs::path harness_;
};

// What the host answers to a "ping" here: the version, this machine, the capabilities, the FFmpeg of PATH.
std::string expectedPing() {
  Json result = Json::object();
  result["capabilities"] = host::capabilities();
  result["ffmpeg"] = ffmpeg::toJson(ffmpeg::Detect());
  result["platform"] = testing::machinePlatformName();
  result["runtime"] = "cpp23";
  result["version"] = "0.7.0";
  Json answer = {{"requestId", "p1"}, {"ok", true}, {"result", result}};
  return util::dumpJson(answer);
}

void expectNotFound(const std::vector<Json>& answers) {
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].value("ok", true)) << answers[0].dump();
  EXPECT_EQ(answers[0].value("error", ""), "Specified native messaging host not found.") << answers[0].dump();
}

TEST_F(ChromiumTest, InstalledHostIsReachedAndUninstallTakesItAway) {
  testing::TempHome home("chromium");
  const fs::path profile = home.config() / "chromium";
  fs::create_directories(profile);  // a Chromium user: its configuration folder exists
  // Chromium writes its profile into that folder and its caches into ~/.cache: the comparison covers
  // everything else. (The harness itself makes the profile's NativeMessagingHosts folder.)
  const std::vector<std::string> browserOwn = {".config/chromium", ".cache"};
  const auto before = home.listing(browserOwn);
  const fs::path registration = profile / "NativeMessagingHosts/org.marrowlight.native.json";
  const std::string ping = R"({"requestId":"p1","action":"ping"})";

  ASSERT_EQ(runSetup(testing::hostBinary(), "--install"), 0);
  ASSERT_TRUE(fs::exists(registration));
  auto answers = send(profile, ping);
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].value("ok", false)) << answers[0].dump();
  EXPECT_EQ(util::dumpJson(answers[0]["response"]), expectedPing());

  ASSERT_EQ(runSetup(testing::hostBinary(), "--uninstall"), 0);
  expectNotFound(send(profile, ping));
  EXPECT_FALSE(fs::exists(registration));
  EXPECT_EQ(home.listing(browserOwn), before);

  // The extension removes the companion itself: the installed copy answers, removes itself and ends.
  ASSERT_EQ(runSetup(testing::hostBinary(), "--install"), 0);
  answers = send(profile, R"({"requestId":"u1","action":"uninstall"})");
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].value("ok", false)) << answers[0].dump();
  const Json& reply = answers[0]["response"];
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["result"]["installed"], false) << reply.dump();
  expectNotFound(send(profile, ping));
  EXPECT_FALSE(fs::exists(registration));
  EXPECT_EQ(home.listing(browserOwn), before);
}

}  // namespace
}  // namespace marrowlight
