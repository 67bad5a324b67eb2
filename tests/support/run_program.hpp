// Runs a program to its end, for tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace marrowlight::testing {

// `program` with `args` and `input` on its standard input (the null device when absent): its output, standard
// error and exit status. Killed after `timeout`. A program that cannot start fails the test and gives an empty
// result.
inline platform::RunResult runProgram(const std::string& program, std::vector<std::string> args,
                                      std::optional<std::string> input = std::nullopt,
                                      std::chrono::seconds timeout = std::chrono::seconds(60)) {
  platform::RunOptions o;
  o.process.program = program;
  o.process.args = std::move(args);
  o.input = std::move(input);
  o.captureStdout = true;
  o.captureStderr = true;
  o.timeout = timeout;
  auto r = platform::run(o);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : platform::RunResult{};
}

}  // namespace marrowlight::testing
