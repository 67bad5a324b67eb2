#include "proxy/transcode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stop_token>

#include "ffmpeg/capabilities.hpp"
#include "ffmpeg/input_options.hpp"
#include "platform/process.hpp"
#include "proxy/seek.hpp"
#include "proxy/subtitle.hpp"
#include "util/strings.hpp"

namespace marrowlight::proxy {

util::Status initialBufferWriter::Write(std::string_view data) {
  if (flushed_) return writer_(data);
  buffer_.append(data);
  if (buffer_.size() < minimum_) return {};
  flushed_ = true;
  std::string held = std::move(buffer_);
  buffer_.clear();
  return writer_(held);
}

util::Status initialBufferWriter::Flush() {
  if (flushed_) return {};
  flushed_ = true;
  std::string held = std::move(buffer_);
  buffer_.clear();
  return writer_(held);
}

double transcodeBitrate(const model::Media& media) {
  double sum = (media.Video ? media.Video->Bitrate : 0) + (media.Audio ? media.Audio->Bitrate : 0);
  if (sum <= 0) sum = 8000000;
  return std::clamp(sum * 1.12, 4000000.0, 40000000.0);
}

std::string ffmpegHeaderBlock(const util::HeaderSet& headers) {
  std::string block;
  for (const auto& [name, values] : headers) {
    // FFmpeg talks only to the proxy, which adds the page's credentials where they belong; they have no
    // place on a command line that every local user can read.
    if (util::equalsIgnoreCase(name, "Cookie") || util::equalsIgnoreCase(name, "Authorization")) continue;
    for (const auto& v : values) block += name + ": " + v + "\r\n";
  }
  return block;
}

namespace {

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

std::vector<std::string> outputArgs(double bitrate, bool startLater, double start) {
  std::vector<std::string> args;
  // A stream that starts later carries its place in the whole: its timestamps begin at the start, so a
  // player that seeks by searching timestamps over byte offsets (FFmpeg, and Kodi and mpv through it)
  // finds every position where the estimated size puts it, and reads the right duration at the end.
  if (startLater && start > 0) args = {"-output_ts_offset", fmt::format("{:.3f}", start)};
  // clang-format off
  append(args, {"-muxdelay", "0", "-muxpreload", "0", "-muxrate", fmt::format("{}", static_cast<long long>(bitrate)),
                "-mpegts_flags", "resend_headers+pat_pmt_at_frames+initial_discontinuity", "-pat_period", "0.05",
                "-sdt_period", "0.25", "-flush_packets", "1", "-f", "mpegts", "pipe:1"});
  // clang-format on
  return args;
}

}  // namespace

std::vector<std::string> transcodeArgs(const Session& session, const std::string& subtitlePath,
                                       bool startLater, double start) {
  const model::Media& m = session.Media;
  std::string headers = ffmpegHeaderBlock(session.Headers);
  std::string ss = fmt::format("{:.3f}", start);
  // A source that goes silent ends FFmpeg's read of it (and so the stream) rather than hold it forever.
  const std::vector<std::string> stall = ffmpeg::rwTimeoutArgs(session.stallTimeout);
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error"};
  if (startLater) append(args, {"-ss", ss});
  append(args, stall);
  append(args, {"-headers", headers, "-i", m.Video ? loopbackInput(session, m.Video->URL) : ""});
  if (startLater) append(args, {"-ss", ss});
  append(args, stall);
  append(args, {"-headers", headers, "-i", m.Audio ? loopbackInput(session, m.Audio->URL) : "", "-map",
                "0:v:0", "-map", "1:a:0"});
  if (!subtitlePath.empty()) {
    append(args, subtitleStreamEncodeArgs(subtitlePath, start));
  } else {
    append(args, {"-c", "copy"});
    std::int64_t codec = m.Video ? m.Video->CodecID : 0;
    if (codec == 7) append(args, {"-bsf:v", "h264_mp4toannexb,dump_extra=freq=keyframe"});
    if (codec == 12) append(args, {"-bsf:v", "hevc_mp4toannexb,dump_extra=freq=keyframe"});
  }
  args.push_back("-shortest");
  append(args, outputArgs(transcodeBitrate(m), startLater, start));
  return args;
}

std::vector<std::string> transcodeURLArgs(const Session& session, const std::string& subtitlePath,
                                          const std::string& inputURL, bool startLater, double start,
                                          bool lenientSegments) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-protocol_whitelist",
                                   "http,https,tcp,tls,crypto"};
  if (lenientSegments) append(args, {"-extension_picky", "0"});
  if (startLater) append(args, {"-ss", fmt::format("{:.3f}", start)});
  append(args, ffmpeg::rwTimeoutArgs(session.stallTimeout));
  append(args, {"-headers", ffmpegHeaderBlock(session.Headers), "-i", inputURL, "-map", "0:v:0?", "-map",
                "0:a:0?"});
  if (!subtitlePath.empty()) {
    append(args, subtitleStreamEncodeArgs(subtitlePath, start));
  } else {
    append(args, {"-c", "copy"});
  }
  append(args, outputArgs(transcodeBitrate(session.Media), startLater, start));
  return args;
}

LiveSlot::LiveSlot(Session& session, ResponseWriter& response)
    : count_(session.liveStreams), taken_(count_.fetch_add(1) < kMaxLiveStreamsPerSession) {
  if (taken_) return;
  response.headers().set("Retry-After", "1");
  writeTextError(response, 503, "Marrowlight proxy busy: too many live streams for this session");
}

util::Status copyStdout(platform::Process& process,
                        const std::function<util::Status(std::string_view)>& write) {
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    auto n = process.readStdout(buffer.data(), buffer.size());
    if (!n) return util::fail(n.error());
    if (*n == 0) return {};
    if (auto s = write(std::string_view(buffer.data(), *n)); !s) return s;
  }
}

namespace {

// MPEG-TS null packets (PID 0x1FFF, payload only, stuffing bytes): what a demuxer skips without a thought.
const std::string& nullPackets() {
  static const std::string packets = [] {
    std::string packet(kTSPacketBytes, '\xFF');
    packet[0] = '\x47';
    packet[1] = '\x1F';
    packet[2] = '\xFF';
    packet[3] = '\x10';
    std::string run;
    for (int i = 0; i < 348; ++i) run += packet;  // about 64 KiB
    return run;
  }();
  return packets;
}

// Holds a live body to the length its header announced: bytes past it are dropped, and full() tells the
// copy to stop; Pad fills what FFmpeg left short with null packets. `length` < 0: no limit (chunked body).
class LengthKeeper {
 public:
  LengthKeeper(initialBufferWriter& out, std::int64_t length) : out_(out), remaining_(length) {}
  util::Status Write(std::string_view data) {
    if (remaining_ >= 0) {
      data = data.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(remaining_, std::ssize(data))));
      remaining_ -= std::ssize(data);
    }
    return out_.Write(data);
  }
  bool full() const { return remaining_ == 0; }
  // FFmpeg writes whole packets, so the padding stays aligned to them; the last one may be cut by the length.
  util::Status Pad() {
    while (remaining_ > 0) {
      const std::string& run = nullPackets();
      if (auto s = Write(std::string_view(run).substr(
              0, static_cast<std::size_t>(std::min<std::int64_t>(remaining_, std::ssize(run)))));
          !s) {
        return s;
      }
    }
    return {};
  }

 private:
  initialBufferWriter& out_;
  std::int64_t remaining_;
};

// The live-stream flow shared by both handlers; `buildArgs` makes the argument list for the decided start.
util::Status serveLive(
    ResponseWriter& response, const HttpRequest& request, Session& session, const ffmpeg::Info& ffmpeg,
    const std::function<std::vector<std::string>(const std::string&, bool, double)>& buildArgs) {
  if (!ffmpeg.Available) return util::fail(util::Error::app("FFMPEG_REQUIRED", "FFmpeg 未安装"));
  const double duration = session.Media.Duration;
  const double bitrate = transcodeBitrate(session.Media);
  const std::int64_t size = estimatedStreamSize(bitrate, duration);
  SeekDecision seek = requestedStreamSeek(request, size, duration);
  if (acceptsRemoteSeek(session, &request, seek.start, seek.askedSeek, util::Clock::now())) {
    recordRequestedSeek(session, seek.start);
  }
  if (request.method == "HEAD") {
    response.headers().set("Content-Type", session.liveContentType());
    return writeSeekableStreamHeader(response, request, seek.offset, seek.isRange, seek.start, duration,
                                     bitrate);
  }

  LiveSlot slot(session, response);
  if (!slot.taken()) return {};

  platform::ProcessOptions options;
  options.program = ffmpeg.Path;
  // An encoder that has started keeps the subtitle path it was given, even if the session closes meanwhile.
  options.args = buildArgs(session.subtitlePath(), seek.startLater, seek.start);
  options.stdinMode = platform::Stdio::kNull;
  options.stdoutMode = platform::Stdio::kPipe;
  options.stderrMode = platform::Stdio::kInherit;
  options.hideWindow = true;
  auto process = platform::Process::start(options);
  if (!process) return util::fail(process.error());

  // The watcher: the moment the renderer's request ends or is cancelled, FFmpeg is killed.
  std::stop_callback watcher(request.context.stopToken(), [&process] { process->kill(); });

  response.headers().set("Content-Type", session.liveContentType());
  response.headers().set("Cache-Control", "no-store");
  util::Status copyResult =
      writeSeekableStreamHeader(response, request, seek.offset, seek.isRange, seek.start, duration, bitrate,
                                /*bodyKeepsLength=*/true);
  initialBufferWriter held([&response](std::string_view d) { return response.write(d); },
                           kInitialBufferBytes);
  LengthKeeper body(held, size > 0 ? seekableBodyLength(seek.offset, seek.isRange, size) : -1);
  if (copyResult) {
    copyResult = copyStdout(*process, [&body](std::string_view d) -> util::Status {
      if (auto s = body.Write(d); !s) return s;
      // The announced length is reached: what FFmpeg makes beyond the estimate has no place in this body.
      if (body.full()) return util::fail("stream length reached");
      return {};
    });
    if (!copyResult && body.full()) copyResult = {};
  }
  // A full body or a failed copy leaves FFmpeg nothing to write to: end it rather than wait for it.
  const bool ended = body.full() || !copyResult || request.context.done();
  if (ended) process->kill();
  auto exit = process->wait();
  util::Status exitResult;
  if (!exit) {
    exitResult = util::fail(exit.error());
  } else if (!exit->success() && !(ended && copyResult && body.full())) {
    exitResult = util::fail(exit->signal != 0 ? fmt::format("signal: killed ({})", exit->signal)
                                              : fmt::format("exit status {}", exit->code));
  }
  // A stream that ended early but whole (the estimate was above what FFmpeg made) is padded to its length;
  // one that failed is not: its short body tells the renderer so, and the connection closes.
  if (copyResult && exitResult) copyResult = body.Pad();
  util::Status flushResult = held.Flush();
  if (!copyResult) return copyResult;
  if (!flushResult) return flushResult;
  return exitResult;
}

}  // namespace

util::Status transcode(ResponseWriter& response, const HttpRequest& request, Session& session,
                       const ffmpeg::Info& ffmpeg) {
  return serveLive(response, request, session, ffmpeg, [&](const std::string& sub, bool later, double start) {
    return transcodeArgs(session, sub, later, start);
  });
}

util::Status transcodeURL(ResponseWriter& response, const HttpRequest& request, Session& session,
                          const std::string& inputURL, const ffmpeg::Info& ffmpeg) {
  // Inputs read through the proxy have addresses without a file extension (the generated segment playlist,
  // and every segment of a rewritten playlist).
  bool hlsInput =
      inputURL == session.TranscodeInputURL || session.Plan.source == model::SourceShape::kPlaylist;
  bool lenient = hlsInput && ffmpeg.Available && ffmpeg::hlsHasExtensionPicky(ffmpeg.Path);
  return serveLive(response, request, session, ffmpeg, [&](const std::string& sub, bool later, double start) {
    return transcodeURLArgs(session, sub, inputURL, later, start, lenient);
  });
}

}  // namespace marrowlight::proxy
