// Options FFmpeg is given in front of a network input.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace marrowlight::ffmpeg {

// "-rw_timeout" and `limit` in microseconds, to go in front of an "-i" that FFmpeg reads over the network:
// FFmpeg then fails that input when a read waits longer than `limit` for a byte (the HLS demuxer passes the
// limit on to the segments and keys it opens). Nothing when `limit` is zero or less (no limit).
inline std::vector<std::string> rwTimeoutArgs(std::chrono::nanoseconds limit) {
  if (limit.count() <= 0) return {};
  const auto us = std::max<std::chrono::microseconds::rep>(
      std::chrono::duration_cast<std::chrono::microseconds>(limit).count(), 1);
  return {"-rw_timeout", std::to_string(us)};
}

}  // namespace marrowlight::ffmpeg
