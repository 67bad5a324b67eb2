// How marrowlight-cli shows transfers: the live progress line of one download task, the table of all tasks,
// and the live line of a tab capture.
// Thread safety: free functions and a plain value type.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "util/json.hpp"

namespace marrowlight::cli {

// Bytes per second over the last few seconds of samples.
class SpeedMeter {
 public:
  void add(std::chrono::steady_clock::time_point at, std::int64_t bytes);
  double bytesPerSecond() const;

 private:
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::int64_t>> samples_;
};

// "1.5 MiB", "980 B", ...
std::string formatBytes(double bytes);
// One line for a task: status, percent, bytes (of the total when known), speed, time left when it can be
// told, segments when the task has them. No line feed.
std::string progressLine(const util::Json& task, double bytesPerSecond);
// The tasks as a table: ID, status, progress, size, and the file (or the title before there is one).
std::string taskTable(const util::Json& tasks);
// One line for a tab capture from the "stats" of its status: the bytes uploaded, encoded for the renderer
// and held in the buffer, and whether the renderer is connected; then "file sent" once the whole recording
// has been uploaded, the uploads that failed so far, and the encoder failures with the last one's message. No
// line feed.
std::string captureLine(const util::Json& stats, bool fileSent, int failedUploads);

}  // namespace marrowlight::cli
