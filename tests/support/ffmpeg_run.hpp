// Making test media with the real FFmpeg.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace marrowlight::testing {

// Runs /usr/bin/ffmpeg quietly with `args` (overwriting outputs); a failure fails the calling test.
inline void runFFmpeg(const std::vector<std::string>& args) {
  platform::RunOptions o;
  o.process.program = "/usr/bin/ffmpeg";
  o.process.args = {"-hide_banner", "-loglevel", "error", "-y"};
  o.process.args.insert(o.process.args.end(), args.begin(), args.end());
  o.timeout = std::chrono::seconds(60);
  auto r = platform::run(o);
  ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error().text());
}

}  // namespace marrowlight::testing
