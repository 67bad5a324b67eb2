// Making test media with the real FFmpeg, the one on the search path.
#pragma once

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/system.hpp"

namespace marrowlight::testing {

// The FFmpeg executable on the search path; nullopt when there is none.
inline std::optional<std::string> ffmpegPath() {
  auto path = platform::lookPath(platform::executableFileName("ffmpeg"));
  if (!path) return std::nullopt;
  return *path;
}

// Runs FFmpeg quietly with `args` (overwriting outputs); a failure fails the calling test. Without an FFmpeg
// on the search path the calling test is marked skipped.
inline void runFFmpeg(const std::vector<std::string>& args) {
  auto ffmpeg = ffmpegPath();
  if (!ffmpeg) GTEST_SKIP() << "ffmpeg is not on the search path";
  platform::RunOptions o;
  o.process.program = *ffmpeg;
  o.process.args = {"-hide_banner", "-loglevel", "error", "-y"};
  o.process.args.insert(o.process.args.end(), args.begin(), args.end());
  o.timeout = std::chrono::seconds(60);
  auto r = platform::run(o);
  ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error().text());
}

// The stream types of a media file as ffprobe lists them ("video\naudio\n"); "" when it cannot be read.
inline std::string probeStreams(const std::string& file) {
  platform::RunOptions o;
  o.process.program = platform::lookPath(platform::executableFileName("ffprobe")).value_or("ffprobe");
  o.process.args = {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", file};
  auto r = platform::run(o);
  return r && r->success() ? r->out : "";
}

// The duration of a media file in seconds as ffprobe reads it; -1 when it cannot be read.
inline double probeDuration(const std::string& file) {
  platform::RunOptions o;
  o.process.program = platform::lookPath(platform::executableFileName("ffprobe")).value_or("ffprobe");
  o.process.args = {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file};
  auto r = platform::run(o);
  if (!r || !r->success()) return -1;
  double seconds = -1;
  std::from_chars(r->out.data(), r->out.data() + r->out.size(), seconds);
  return seconds;
}

// What FFmpeg reports while decoding the whole file (`ffmpeg -v error -i file -f null -`): "" for a clean
// file; the reason when FFmpeg cannot run or fails without a word.
inline std::string decodeErrors(const std::string& file) {
  auto ffmpeg = ffmpegPath();
  if (!ffmpeg) return "no ffmpeg";
  platform::RunOptions o;
  o.process.program = *ffmpeg;
  o.process.args = {"-v", "error", "-i", file, "-f", "null", "-"};
  o.captureStdout = false;
  o.captureStderr = true;
  o.timeout = std::chrono::seconds(60);
  auto r = platform::run(o);
  if (!r) return r.error().text();
  if (!r->success() && r->err.empty()) return "ffmpeg failed";
  return r->err;
}

}  // namespace marrowlight::testing
