#include "proxy/capture.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/process.hpp"
#include "proxy/delivery_plan.hpp"
#include "proxy/relay.hpp"
#include "proxy/routes.hpp"
#include "proxy/seek.hpp"
#include "proxy/server.hpp"
#include "proxy/subtitle.hpp"
#include "proxy/transcode.hpp"

namespace marrowlight::proxy {

namespace {

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// True for a client on this computer ("127.x.y.z:port", "[::1]:port").
bool isLoopbackClient(std::string_view remote) {
  return remote.starts_with("127.") || remote.starts_with("[::1]") || remote.starts_with("::1");
}

// The request body when it is at most `limit` bytes; nullopt when it is longer. The rest of a longer body
// is read and dropped (up to as much again), so that the client, still sending, gets to read the answer
// instead of a reset connection.
util::Result<std::optional<std::string>> readBodyUpTo(HttpRequest& request, std::size_t limit) {
  std::string body;
  if (request.contentLength > 0 && request.contentLength <= static_cast<std::int64_t>(limit)) {
    body.reserve(static_cast<std::size_t>(request.contentLength));
  }
  char buffer[65536];
  std::size_t seen = 0;
  while (request.readBody && seen <= 2 * limit) {
    auto n = request.readBody(buffer, sizeof buffer);
    if (!n) return util::fail(n.error());
    if (*n == 0) break;
    seen += *n;
    if (seen <= limit) body.append(buffer, *n);
  }
  if (seen > limit) return std::optional<std::string>();
  return std::optional<std::string>(std::move(body));
}

// FFmpeg's error output while it runs: read on a thread of its own (a full pipe would stall FFmpeg), only
// the last kCaptureErrorTail bytes kept.
class ErrorTail {
 public:
  explicit ErrorTail(platform::Process& process)
      : thread_([this, &process] {
          char buffer[4096];
          for (;;) {
            auto n = process.readStderr(buffer, sizeof buffer);
            if (!n || *n == 0) return;
            std::lock_guard lock(mutex_);
            text_.append(buffer, *n);
            if (text_.size() > kCaptureErrorTail) text_.erase(0, text_.size() - kCaptureErrorTail);
          }
        }) {}
  // Everything FFmpeg wrote, once it has exited (its pipe has ended).
  std::string text() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
  std::jthread thread_;
};

// Copies the reader's bytes into FFmpeg until the capture ends (or the reader is closed), or FFmpeg stops
// taking them; then FFmpeg's input ends.
void feed(CaptureReader& reader, platform::Process& process) {
  std::string buffer(256 * 1024, '\0');
  for (;;) {
    auto n = reader.read(buffer.data(), buffer.size());
    if (!n) break;
    if (!process.writeStdin(std::string_view(buffer.data(), *n))) break;
  }
  process.closeStdin();
}

util::Status streamHeader(ResponseWriter& response, const HttpRequest& request, const Session& session,
                          bool seekable, const SeekDecision& seek) {
  response.headers().set("Content-Type", session.liveContentType());
  if (seekable) {
    return writeSeekableStreamHeader(response, request, seek.offset, seek.isRange, seek.start,
                                     session.Media.Duration, kCaptureBitrate);
  }
  response.headers().set("Accept-Ranges", "none");
  return response.writeHeader(200);
}

}  // namespace

std::vector<std::string> captureArgs(const std::string& subtitlePath, double subtitleOffset) {
  // clang-format off
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error",
                                   "-analyzeduration", "1000000", "-probesize", "1048576",
                                   "-i", "pipe:0",
                                   "-map", "0:v:0", "-map", "0:a:0?"};
  if (!subtitlePath.empty()) append(args, {"-vf", subtitleCaptureFilter(subtitlePath, subtitleOffset)});
  append(args, {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-profile:v", "high",
                "-level", "4.1", "-pix_fmt", "yuv420p",
                "-b:v", "3500k", "-minrate", "3500k", "-maxrate", "3500k", "-bufsize", "7000k",
                "-x264-params", "nal-hrd=cbr:force-cfr=1:repeat-headers=1:aud=1",
                "-g", "30", "-keyint_min", "30", "-sc_threshold", "0", "-bf", "0",
                "-force_key_frames", "expr:gte(t,n_forced*1)", "-r", "30",
                "-c:a", "aac", "-b:a", "160k", "-ar", "48000", "-ac", "2",
                "-muxdelay", "0", "-muxpreload", "0", "-muxrate", "4000000",
                "-mpegts_flags", "resend_headers+pat_pmt_at_frames+initial_discontinuity",
                "-pat_period", "0.05", "-sdt_period", "0.25", "-flush_packets", "1",
                "-f", "mpegts", "pipe:1"});
  // clang-format on
  return args;
}

util::Status captureOutputWriter::Write(std::string_view data) {
  util::Status written = writer_(data);
  // The writer takes all or fails; what it took before failing is not known, so only whole writes count.
  if (written && !data.empty()) capture_.recordOutput(static_cast<std::int64_t>(data.size()));
  return written;
}

util::Status serveCaptureUpload(ResponseWriter& response, HttpRequest& request, Session& session) {
  response.headers().set("Access-Control-Allow-Origin", "*");
  response.headers().set("Access-Control-Allow-Methods", "POST, OPTIONS");
  response.headers().set("Access-Control-Allow-Headers", "Content-Type");
  if (!isLoopbackClient(request.remoteAddress)) {
    writeTextError(response, 403, "capture uploads are accepted from this computer only");
    return {};
  }
  if (request.method == "OPTIONS") return response.writeHeader(204);
  if (request.method != "POST" || !session.Capture) {
    writeTextError(response, 405, "invalid capture upload");
    return {};
  }
  auto body = readBodyUpTo(request, kMaxCaptureChunkBytes);
  if (!body) return util::fail(body.error());
  if (!*body) {
    writeTextError(response, 413, "capture chunk too large");
    return {};
  }
  if (auto s = session.Capture->append(**body); !s) return s;
  return response.writeHeader(204);
}

util::Status transcodeCapture(ResponseWriter& response, const HttpRequest& request, Session& session,
                              const ffmpeg::Info& ffmpeg) {
  if (!ffmpeg.Available) return util::fail(util::Error::app("FFMPEG_REQUIRED", "FFmpeg 未安装"));
  if (!session.Capture) return util::fail(util::Error::app("INVALID_CAPTURE", "标签页采集会话无效"));
  CaptureBuffer& capture = *session.Capture;
  const double duration = session.Media.Duration;
  const bool seekable = session.Media.CaptureTarget == "video" && duration > 0;
  const SeekDecision seek =
      requestedStreamSeek(request, estimatedStreamSize(kCaptureBitrate, duration), duration);
  if (request.method == "HEAD") return streamHeader(response, request, session, seekable, seek);
  if (seekable && seek.start > 0 &&
      acceptsRemoteSeek(session, &request, seek.start, seek.askedSeek, util::Clock::now())) {
    requestCaptureSeek(session, seek.start);
  }

  LiveSlot slot(session, response);
  if (!slot.taken()) return {};
  std::unique_ptr<CaptureReader> reader = capture.newReader();

  platform::ProcessOptions options;
  options.program = ffmpeg.Path;
  // Subtitles line up with the page's video: from the seek's start, else from where the page was when the
  // recording began (the recording itself starts at 0).
  options.args =
      captureArgs(session.subtitlePath(), seek.startLater ? seek.start : session.Media.CurrentTime);
  options.stdinMode = platform::Stdio::kPipe;
  options.stdoutMode = platform::Stdio::kPipe;
  options.stderrMode = platform::Stdio::kPipe;
  options.hideWindow = true;
  auto process = platform::Process::start(options);
  if (!process) {
    capture.recordTranscoderStartFailure(process.error());
    return util::fail(process.error());
  }
  capture.recordTranscoderStart();
  ErrorTail errors(*process);
  std::jthread feeder([&reader, &process] { feed(*reader, *process); });
  // The watcher: the moment the renderer's request ends or is cancelled, FFmpeg is killed.
  std::stop_callback watcher(request.context.stopToken(), [&process] { process->kill(); });

  response.headers().set("Cache-Control", "no-store");
  util::Status copyResult = streamHeader(response, request, session, seekable, seek);
  initialBufferWriter held([&response](std::string_view d) { return response.write(d); },
                           kInitialBufferBytes);
  captureOutputWriter counted([&held](std::string_view d) { return held.Write(d); }, capture);
  if (copyResult)
    copyResult = copyStdout(*process, [&counted](std::string_view d) { return counted.Write(d); });
  util::Status flushResult = held.Flush();
  if (!copyResult || request.context.done()) process->kill();
  // The feeder may be waiting for uploads that never come: closing the reader ends its wait.
  (void)reader->close();
  feeder.join();
  auto exit = process->wait();
  const std::string errorOutput = errors.text();

  const bool disconnected = request.context.done() ||
                            isReceiverDisconnect(copyResult ? nullptr : &copyResult.error()) ||
                            isReceiverDisconnect(flushResult ? nullptr : &flushResult.error());
  std::optional<util::Error> failure;
  if (!copyResult) {
    failure = copyResult.error();
  } else if (!flushResult) {
    failure = flushResult.error();
  } else if (!exit) {
    failure = exit.error();
  } else if (!exit->success()) {
    failure = util::Error(exit->signal != 0 ? fmt::format("signal: killed ({})", exit->signal)
                                            : fmt::format("exit status {}", exit->code));
  }
  capture.recordTranscoderFinish(failure, errorOutput, disconnected);
  if (failure && !disconnected) return util::fail(*failure);
  return {};
}

util::Result<Stream> Server::CreateCaptureSession(const model::Media& input, const model::Device& device) {
  if (!options_.detectFFmpeg().Available) {
    return util::fail(
        util::Error::app("FFMPEG_REQUIRED", "标签页投屏需要视频兼容组件，请先在本机伴侣页面完成安装"));
  }
  if (auto s = validateSubtitle(input); !s) return util::fail(s.error());
  if (auto s = Start(); !s) return util::fail(s.error());
  model::Media media = input;
  media.Kind = "capture";
  auto session = newSession(media, planDelivery(media));
  if (!session) return util::fail(session.error());
  // The recording comes from the browser itself: no page header goes anywhere.
  (*session)->Headers = util::HeaderSet();
  (*session)->credentialHosts.clear();
  (*session)->Capture = std::make_shared<CaptureBuffer>();
  const int port = registerSession(*session);

  Stream stream;
  stream.Token = (*session)->Token;
  stream.URL = streamAddress(**session, fmt::format("http://{}:{}", localAddressFor(device.Address), port));
  stream.ContentType = (*session)->Plan.contentType;
  stream.Warning = (*session)->Plan.subtitles ? "正在实时转换视频画面并由 FFmpeg 内嵌字幕；投屏会有几秒延迟。"
                                              : "正在实时转换标签页画面；投屏会有几秒延迟。";
  stream.UploadURL = fmt::format("http://127.0.0.1:{}/{}/{}", port, route::kCaptureUpload, stream.Token);
  stream.Plan = (*session)->Plan;
  return stream;
}

std::pair<CaptureStats, bool> Server::CaptureStats(const std::string& token) const {
  auto session = findSession(token);
  if (!session || !session->Capture) return {proxy::CaptureStats{}, false};
  return {session->Capture->stats(), true};
}

}  // namespace marrowlight::proxy
