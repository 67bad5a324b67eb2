// Child processes on Windows: the command line quoted so that the child's CommandLineToArgvW gives back
// every argument exactly (a table of the hard cases and a seeded fuzz run, in-process), then real children:
// this test program started again as a child that writes back its arguments, exits with a status, or
// sleeps until it is killed.
#include <gtest/gtest.h>

// clang-format off
#include "platform/windows/win32.hpp"
#include <shellapi.h>
// clang-format on

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/stdio.hpp"
#include "platform/system.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/wide.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace marrowlight::platform {
namespace {

using namespace std::chrono_literals;

constexpr char kChildVariable[] = "MARROWLIGHT_TEST_CHILD";

// Started with MARROWLIGHT_TEST_CHILD set, this program is a child and never reaches the tests: "echo"
// writes each argument followed by a NUL and exits 0, "exit7" exits 7, "sleep" sleeps for a minute.
const bool kIsChild = [] {
  const auto role = environmentValue(kChildVariable);
  if (!role) return false;
  if (*role == "echo") {
    std::string text;
    for (const auto& arg : commandLineArguments(0, nullptr)) text += arg + '\0';
    (void)standardOutput()->write(text);
    std::_Exit(0);
  }
  if (*role == "exit7") std::_Exit(7);
  if (*role == "sleep") std::this_thread::sleep_for(60s);
  std::_Exit(3);
}();

// The arguments CommandLineToArgvW finds in the command line made for `args`, program first.
std::vector<std::wstring> splitAgain(const std::wstring& program, const std::vector<std::wstring>& args) {
  const std::wstring line = windows::commandLine(program, args);
  int count = 0;
  wchar_t** split = ::CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> out;
  if (split == nullptr) return out;
  for (int i = 0; i < count; ++i) out.emplace_back(split[i]);
  ::LocalFree(split);
  return out;
}

const std::vector<std::string> kHardArguments = {
    "",
    "plain",
    "two words",
    "tab\there",
    "new\nline",
    "\"",
    "say \"hi\"",
    "back\\slash",
    "trailing\\",
    "trailing space\\",
    "\\\\server\\share\\",
    "\\\"",
    "\\\\\"quoted\\\\\"",
    "a\\\\\\\"b",
    "%PATH%",
    "^&|<>()",
    "-i",
    "视频 \"字幕\".srt",
    "C:\\Program Files\\FFmpeg\\bin\\ffmpeg.exe",
};

TEST(CommandLine, EveryArgumentComesBackAsItWas) {
  std::vector<std::wstring> args;
  for (const auto& arg : kHardArguments) args.push_back(windows::widen(arg));
  for (const std::wstring program : {L"C:\\tools\\ffmpeg.exe", L"C:\\Program Files\\x y\\ffmpeg.exe"}) {
    auto back = splitAgain(program, args);
    ASSERT_EQ(back.size(), args.size() + 1);
    EXPECT_EQ(back[0], program);
    for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(back[i + 1], args[i]) << kHardArguments[i];
  }
}

TEST(CommandLine, SeededFuzzOfBlanksQuotesAndBackslashes) {
  std::mt19937 random(20261217);
  const std::wstring alphabet = L"ab \t\"\\\\\\视";
  for (int round = 0; round < testing::fuzzIterations() / 10; ++round) {
    std::vector<std::wstring> args(1 + random() % 4);
    for (auto& arg : args) {
      const std::size_t length = random() % 9;
      for (std::size_t i = 0; i < length; ++i) arg += alphabet[random() % alphabet.size()];
    }
    auto back = splitAgain(L"C:\\x.exe", args);
    ASSERT_EQ(back.size(), args.size() + 1) << windows::narrow(windows::commandLine(L"C:\\x.exe", args));
    for (std::size_t i = 0; i < args.size(); ++i) {
      ASSERT_EQ(back[i + 1], args[i]) << windows::narrow(windows::commandLine(L"C:\\x.exe", args));
    }
  }
}

class ChildProcess : public ::testing::Test {
 protected:
  static RunOptions child(std::vector<std::string> args = {}) {
    RunOptions o;
    o.process.program = executablePath().value_or("");
    o.process.args = std::move(args);
    o.captureStdout = true;
    o.captureStderr = true;
    o.timeout = 60s;
    return o;
  }
};

TEST_F(ChildProcess, ArgumentsReachTheChildExactly) {
  ASSERT_FALSE(kIsChild);
  testing::ScopedEnv role(kChildVariable, "echo");
  auto result = run(child(kHardArguments));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->success()) << result->err;
  std::vector<std::string> back;
  std::string current;
  for (char c : result->out) {
    if (c == '\0') {
      back.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  EXPECT_EQ(back, kHardArguments);
}

TEST_F(ChildProcess, ExitStatusTimeoutAndKill) {
  {
    testing::ScopedEnv role(kChildVariable, "exit7");
    auto result = run(child());
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->status.code, 7);
    EXPECT_FALSE(result->timedOut);
  }
  testing::ScopedEnv role(kChildVariable, "sleep");
  RunOptions o = child();
  o.timeout = 500ms;
  const auto started = std::chrono::steady_clock::now();
  auto result = run(o);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

  ProcessOptions p;
  p.program = executablePath().value_or("");
  auto sleeper = Process::start(p);
  ASSERT_TRUE(sleeper) << sleeper.error().text();
  EXPECT_FALSE(sleeper->waitFor(200ms).has_value());
  EXPECT_TRUE(sleeper->running());
  sleeper->kill();
  auto ended = sleeper->waitFor(20s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(ended->success());
  EXPECT_FALSE(sleeper->running());
}

TEST_F(ChildProcess, AMissingProgramIsAnError) {
  RunOptions o = child();
  o.process.program = testing::scratchDir() + "\\no-such-program.exe";
  auto result = run(o);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("no-such-program.exe"), std::string::npos) << result.error().text();
}

}  // namespace
}  // namespace marrowlight::platform
