// Runs the built marrowlight-cli to its end, as a person at a terminal would.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/test_paths.hpp"

namespace marrowlight::testing {

// marrowlight-cli with `args` and `input` on its standard input (the null device when absent); its output,
// standard error and exit status. Killed after `timeout`.
inline platform::RunResult runCli(std::vector<std::string> args,
                                  std::optional<std::string> input = std::nullopt,
                                  std::chrono::seconds timeout = std::chrono::seconds(90)) {
  platform::RunOptions o;
  o.process.program = cliBinary();
  o.process.args = std::move(args);
  o.input = std::move(input);
  o.captureStderr = true;
  o.timeout = timeout;
  auto r = platform::run(o);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : platform::RunResult{};
}

}  // namespace marrowlight::testing
