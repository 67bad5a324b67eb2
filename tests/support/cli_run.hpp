// Runs the built marrowlight-cli to its end, as a person at a terminal would.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/run_program.hpp"
#include "support/test_paths.hpp"

namespace marrowlight::testing {

// marrowlight-cli with `args` and `input` on its standard input (the null device when absent); its output,
// standard error and exit status. Killed after `timeout`.
inline platform::RunResult runCli(std::vector<std::string> args,
                                  std::optional<std::string> input = std::nullopt,
                                  std::chrono::seconds timeout = std::chrono::seconds(90)) {
  return runProgram(cliBinary(), std::move(args), std::move(input), timeout);
}

}  // namespace marrowlight::testing
