// Tab capture in the media proxy: the extension records a tab (or one video element) and posts the
// recording chunk by chunk to the "capture-upload" route on the loopback address; every renderer connection
// on the "capture" route gets its own FFmpeg, fed from the session's CaptureBuffer, which encodes the
// recording live into a constant-rate H.264/AAC MPEG-TS stream.
//
// The upload route answers the browser's CORS preflight and takes uploads only from this computer (a
// loopback client): the stream address, and with it the token, is seen on the LAN, and nobody there may
// put pictures on the user's screen.
//
// Per renderer connection: the request thread copies FFmpeg's output to the renderer, a feeding thread
// copies the buffer's bytes into FFmpeg, a draining thread keeps the tail of FFmpeg's error output, and
// FFmpeg is killed the moment the renderer's request ends. The outcome is counted in the buffer's statistics.
//
// Thread safety: the handlers run on the server's connection threads and share only the session's buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ffmpeg/detect.hpp"
#include "proxy/capture_buffer.hpp"
#include "proxy/http_server.hpp"
#include "proxy/session.hpp"

namespace marrowlight::proxy {

// The constant rate the capture stream is muxed at, in bits per second.
inline constexpr double kCaptureBitrate = 4000000;
// The longest part of FFmpeg's error output kept (its end).
inline constexpr std::size_t kCaptureErrorTail = 16384;

// FFmpeg's arguments for a capture (without the program): the recording on standard input, the stream on
// standard output; with a subtitle file its filter shifted by `subtitleOffset` seconds.
std::vector<std::string> captureArgs(const std::string& subtitlePath, double subtitleOffset);

// Counts the encoded bytes a writer accepts into the buffer's output statistics.
class captureOutputWriter {
 public:
  captureOutputWriter(std::function<util::Status(std::string_view)> writer, CaptureBuffer& capture)
      : writer_(std::move(writer)), capture_(capture) {}
  util::Status Write(std::string_view data);

 private:
  std::function<util::Status(std::string_view)> writer_;
  CaptureBuffer& capture_;
};

// The "capture-upload" route: OPTIONS 204 with the CORS answer; POST of one chunk (at most
// kMaxCaptureChunkBytes, else 413) appended to the buffer, then 204; anything else 405.
util::Status serveCaptureUpload(ResponseWriter& response, HttpRequest& request, Session& session);

// The "capture" route: a HEAD is answered from the estimates; a GET streams a new encoding of the capture.
util::Status transcodeCapture(ResponseWriter& response, const HttpRequest& request, Session& session,
                              const ffmpeg::Info& ffmpeg);

}  // namespace marrowlight::proxy
