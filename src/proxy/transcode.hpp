// Live FFmpeg streams: two tracks joined ("transcode") or one input re-muxed ("media-transcode",
// "hls-transcode", "segments-transcode"), re-encoded only when subtitles are burnt in. One FFmpeg per GET;
// it is killed and reaped as soon as the renderer's connection goes away, the handler returns, or the server
// closes. A HEAD is answered from the estimates alone, without FFmpeg. FFmpeg gives up a network input that
// sends nothing for the session's stall limit ("-rw_timeout"), so a source that goes silent ends the stream.
//
// With a known duration a stream is served like a file of its estimated size (seek.hpp): the body has
// exactly the announced Content-Length, FFmpeg's output cut there or, when FFmpeg ends early and well,
// followed by MPEG-TS null packets up to it; a stream whose FFmpeg fails ends short and closes its
// connection. A stream that starts later has timestamps from its start on ("-output_ts_offset"), so the
// time at each byte offset agrees with the estimate. Renderers need both to pause and seek (Kodi).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ffmpeg/detect.hpp"
#include "platform/process.hpp"
#include "proxy/http_server.hpp"
#include "proxy/session.hpp"

namespace marrowlight::proxy {

inline constexpr std::size_t kInitialBufferBytes = 524288;
inline constexpr std::size_t kTSPacketBytes = 188;
// FFmpeg processes one session may run at once; a further live request gets 503.
inline constexpr int kMaxLiveStreamsPerSession = 3;

// Holds back the start of a live stream until `minimum` bytes are ready (or Flush), then passes through.
class initialBufferWriter {
 public:
  initialBufferWriter(std::function<util::Status(std::string_view)> writer, std::size_t minimum)
      : writer_(std::move(writer)), minimum_(minimum) {}
  util::Status Write(std::string_view data);
  util::Status Flush();
  bool flushed() const { return flushed_; }

 private:
  std::function<util::Status(std::string_view)> writer_;
  std::string buffer_;
  std::size_t minimum_;
  bool flushed_ = false;
};

// The estimated bitrate (bits per second) of a live stream made from the media's tracks.
double transcodeBitrate(const model::Media& media);
// "Name: value\r\n" for every value of every header of the set.
std::string ffmpegHeaderBlock(const util::HeaderSet& headers);
// The argument lists (without the program), for a stream that starts at `start` when `startLater`.
std::vector<std::string> transcodeArgs(const Session& session, const std::string& subtitlePath,
                                       bool startLater, double start);
// `lenientSegments` turns off the HLS demuxer's file-extension check (the proxy's own generated playlist
// names its segments by index, without an extension); only for builds that know the option.
std::vector<std::string> transcodeURLArgs(const Session& session, const std::string& subtitlePath,
                                          const std::string& inputURL, bool startLater, double start,
                                          bool lenientSegments = false);

// One of a session's kMaxLiveStreamsPerSession encoder slots, held for the life of a live request: a renderer
// needs one stream, two while it changes position, and a token must not buy unlimited encoders. When none is
// free, taken() is false and the renderer has been answered 503 with Retry-After.
class LiveSlot {
 public:
  LiveSlot(Session& session, ResponseWriter& response);
  ~LiveSlot() { count_.fetch_sub(1); }
  LiveSlot(const LiveSlot&) = delete;
  LiveSlot& operator=(const LiveSlot&) = delete;
  bool taken() const { return taken_; }

 private:
  std::atomic<int>& count_;
  bool taken_;
};

// Copies FFmpeg's standard output through `write` until it ends (success) or a read or write fails.
util::Status copyStdout(platform::Process& process,
                        const std::function<util::Status(std::string_view)>& write);

util::Status transcode(ResponseWriter& response, const HttpRequest& request, Session& session,
                       const ffmpeg::Info& ffmpeg);
util::Status transcodeURL(ResponseWriter& response, const HttpRequest& request, Session& session,
                          const std::string& inputURL, const ffmpeg::Info& ffmpeg);

}  // namespace marrowlight::proxy
