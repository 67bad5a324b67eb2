// The sample media the real-renderer tests cast, made once per test program with the real FFmpeg: 30 s of
// 320x240 H.264 and AAC as a file, its two tracks apart, VOD HLS of 2 s segments and 10 s pieces, and two
// subtitles; and serving them from a test origin.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "model/media.hpp"
#include "platform/process.hpp"
#include "support/ffmpeg_run.hpp"
#include "support/test_origin.hpp"
#include "support/test_paths.hpp"
#include "util/strings.hpp"

namespace marrowlight::testing {

inline constexpr double kPeerMediaSeconds = 30;

struct PeerSample {
  std::filesystem::path dir;
  double hlsSeconds = 0;                // sum of the playlist's EXTINF durations
  std::vector<model::Segment> parts;    // "part00.ts" ... with their durations (URLs made absolute by serve)
  std::string subtitles;                // SubRip text
};

// FFmpeg with `args` in `dir`; a failure fails the test (with FFmpeg's message) and gives false.
inline bool runFFmpegIn(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  auto ffmpeg = ffmpegPath();
  if (!ffmpeg) return false;
  platform::RunOptions run;
  run.process.program = *ffmpeg;
  run.process.args = {"-hide_banner", "-loglevel", "error", "-y"};
  run.process.args.insert(run.process.args.end(), args.begin(), args.end());
  run.process.cwd = dir.string();
  run.captureStderr = true;
  run.timeout = std::chrono::seconds(120);
  auto result = platform::run(run);
  if (!result || !result->success()) {
    std::string command;
    for (const auto& a : args) command += " " + a;
    ADD_FAILURE() << "ffmpeg" << command << ": " << (result ? result->err : result.error().text());
    return false;
  }
  return true;
}

// Makes the sample in scratchDir()/`folder`.
inline std::optional<PeerSample> makePeerSample(const std::string& folder) {
  PeerSample s;
  s.dir = std::filesystem::path(scratchDir()) / folder;
  std::filesystem::create_directories(s.dir / "hls");
  std::filesystem::create_directories(s.dir / "parts");
  const std::string seconds = fmt::format("{}", kPeerMediaSeconds);
  bool made =
      runFFmpegIn(s.dir,
                  {"-f",        "lavfi",     "-i",         "testsrc=size=320x240:rate=25:duration=" + seconds,
                   "-f",        "lavfi",     "-i",         "sine=frequency=440:duration=" + seconds,
                   "-c:v",      "libx264",   "-preset",    "ultrafast",
                   "-g",        "50",        "-pix_fmt",   "yuv420p",
                   "-c:a",      "aac",       "-b:a",       "64k",
                   "-shortest", "-movflags", "+faststart", "full.mp4"}) &&
      runFFmpegIn(s.dir,
                  {"-i", "full.mp4", "-map", "0:v", "-c", "copy", "-movflags", "+faststart", "video.mp4"}) &&
      runFFmpegIn(s.dir,
                  {"-i", "full.mp4", "-map", "0:a", "-c", "copy", "-movflags", "+faststart", "audio.m4a"}) &&
      runFFmpegIn(s.dir, {"-i", "full.mp4", "-c", "copy", "-f", "hls", "-hls_time", "2", "-hls_playlist_type",
                          "vod", "-hls_segment_filename", "hls/seg%03d.ts", "hls/index.m3u8"}) &&
      runFFmpegIn(s.dir, {"-i", "full.mp4", "-c", "copy", "-f", "segment", "-segment_time", "10",
                          "-segment_list", "parts/list.csv", "-segment_list_type", "csv", "parts/part%02d.ts"});
  if (!made) return std::nullopt;
  std::istringstream playlist(readFile(s.dir / "hls/index.m3u8"));
  for (std::string line; std::getline(playlist, line);) {
    if (line.starts_with("#EXTINF:")) s.hlsSeconds += std::stod(line.substr(8));
  }
  // "part00.ts,0.000000,10.000000" per segment.
  std::istringstream list(readFile(s.dir / "parts/list.csv"));
  for (std::string line; std::getline(list, line);) {
    auto fields = util::split(util::trimSpace(line), ',');
    if (fields.size() != 3) continue;
    model::Segment seg;
    seg.URL = std::string(fields[0]);
    seg.Duration = std::stod(std::string(fields[2])) - std::stod(std::string(fields[1]));
    s.parts.push_back(seg);
  }
  std::ofstream(s.dir / "subtitles.srt", std::ios::binary)
      << "1\n00:00:00,000 --> 00:00:15,000\nMarrowlight one\n\n"
         "2\n00:00:15,000 --> 00:00:30,000\nMarrowlight two\n";
  s.subtitles = readFile(s.dir / "subtitles.srt");
  if (s.hlsSeconds <= 0 || s.parts.size() < 2) {
    ADD_FAILURE() << "unexpected sample: hls " << s.hlsSeconds << " s, " << s.parts.size() << " parts";
    return std::nullopt;
  }
  return s;
}

// Serves the sample on `origin`: /media/full.mp4, /media/video.mp4, /media/audio.m4a, /hls/..., and the
// pieces under /parts/<name> — without their extension when `bareParts`, as many sites serve them — with
// the sample's part URLs made absolute.
inline void servePeerSample(TestOrigin& origin, PeerSample& sample, bool bareParts) {
  auto serve = [&](const std::string& path, const std::filesystem::path& file, const std::string& type) {
    origin.route(path, Route{.contentType = type, .body = readFile(file), .ranges = true});
  };
  serve("/media/full.mp4", sample.dir / "full.mp4", "video/mp4");
  serve("/media/video.mp4", sample.dir / "video.mp4", "video/mp4");
  serve("/media/audio.m4a", sample.dir / "audio.m4a", "audio/mp4");
  for (const auto& entry : std::filesystem::directory_iterator(sample.dir / "hls")) {
    const std::string name = entry.path().filename().string();
    serve("/hls/" + name, entry.path(), name.ends_with(".m3u8") ? "application/vnd.apple.mpegurl" : "video/mp2t");
  }
  for (auto& part : sample.parts) {
    const std::string name = bareParts ? part.URL.substr(0, part.URL.find('.')) : part.URL;
    serve("/parts/" + name, sample.dir / "parts" / part.URL, "video/mp2t");
    part.URL = origin.url("/parts/" + name);
  }
}

}  // namespace marrowlight::testing
