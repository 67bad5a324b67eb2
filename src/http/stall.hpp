// The stall limit: how long a network read may receive nothing before it is given up.
//
// A source that sends its head and a few bytes and then nothing, keeping the connection open, would otherwise
// hold a download or a live stream forever. The HTTP client ends such a transfer
// (Client::Options::stallTimeout) and FFmpeg reading a network input gets the same limit as its "-rw_timeout"
// (ffmpeg/input_options.hpp), so every reader of media gives up on the same silence. A slow source that still
// moves is never cut off.
#pragma once

#include <chrono>

namespace marrowlight::http {

inline constexpr std::chrono::seconds kStallTimeout{60};

}  // namespace marrowlight::http
