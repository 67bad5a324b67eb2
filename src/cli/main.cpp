// marrowlight-cli: talks to the Marrowlight host from a terminal, with the same framed JSON the browser uses.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/download_view.hpp"
#include "cli/host_client.hpp"
#include "cli/terminal_text.hpp"
#include "http/client.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "platform/terminal.hpp"
#include "proxy/capture_buffer.hpp"
#include "util/base64.hpp"
#include "util/context.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace {

using marrowlight::cli::Command;
using marrowlight::cli::CommandSource;
using marrowlight::cli::forTerminal;
using marrowlight::cli::jsonForTerminal;
using marrowlight::util::Json;

constexpr const char* kHelp = R"(marrowlight-cli: drive the Marrowlight host from a terminal.

Usage:
  marrowlight-cli [--json] [--host PATH] ping
  marrowlight-cli [--json] [--host PATH] discover [--timeout MS]
  marrowlight-cli [--json] [--host PATH] cast <url> --device <name|location|id> [--kind K] [--title T]
                                          [--subtitles file.srt] [--content-type T] [--duration S]
                                          [--video URL --audio URL]
  marrowlight-cli [--json] [--host PATH] capture <recording.webm> --device <name|location|id> [--title T]
                                          [--duration S]
  marrowlight-cli [--json] [--host PATH] play|pause|stop --device <name|location|id>
  marrowlight-cli [--json] [--host PATH] seek <seconds> --device <name|location|id>
  marrowlight-cli [--json] [--host PATH] volume <0-100> --device <name|location|id>
  marrowlight-cli [--json] [--host PATH] status --device <name|location|id>
  marrowlight-cli [--json] [--host PATH] download <url> [--kind K] [--threads 1-16] [--title T]
                                          [--subtitles file.srt] [--video URL --audio URL]
  marrowlight-cli [--json] [--host PATH] record <recording.webm> [--title T] [--subtitles file.srt]
                                          [--duration S]
  marrowlight-cli [--json] [--host PATH] downloads
  marrowlight-cli [--json] [--host PATH] cancel|remove|open <task id>
  marrowlight-cli [--json] [--host PATH] resume <task id>
  marrowlight-cli [--json] [--host PATH] shell
  marrowlight-cli [--json] [--host PATH] raw '<json request>' ['<json request>' ...]

One-shot commands:
  ping        version, platform, capabilities and FFmpeg of the host
  discover    search the local networks for renderers and print them as a table; --timeout takes 1 to
              60000 ms (default 4000; the host searches at least 0.9 and at most 6 seconds)
  cast        find the renderer, cast the video to it, then show its progress until Ctrl-C (or the end of
              the standard input); the host, and with it the stream, lives as long as this command
  capture     cast a recorded browser tab (WebM) the way the browser casts a tab: the host prepares the
              capture, the file is uploaded to it in real time (one chunk a second, the first at once; the
              length from --duration, else from ffprobe when it is installed, else 2 Mbit/s is assumed), the
              host re-encodes it live (needs FFmpeg) and answers once the renderer has connected (within 45
              s). Then a line shows the bytes uploaded, encoded and buffered and whether the renderer is
              connected, until Ctrl-C (or Enter, or the end of the standard input), also after the whole
              file was sent; then the uploads and the renderer stop. The title is the file's name unless
              --title is given. An upload that fails (the host answers 502 when its buffer is full because
              the encoding falls behind) is shown and counted as an error, and the capture goes on
  play, pause, stop, seek, volume
              drive a renderer directly (each starts its own host, so a stream it relayed ends with it;
              use the shell to keep a cast's stream and its corrected position)
  status      poll the renderer's state and position as a progress bar until Ctrl-C (or Enter)
  raw         send each JSON request as one native-messaging frame to one host process, print the answers
  download    save a video into ~/Downloads/Marrowlight with a live progress line (percent, bytes, speed,
              time left, segments) that ends with the saved path; Ctrl-C cancels the download and waits
              until it has ended. Kinds: progressive (default), hls; with --video and --audio, separate
              tracks joined into one MP4 (the url may be left out). --threads: connections (default 8)
  record      save a WebM recording into ~/Downloads/Marrowlight the way the browser saves what it records:
              sent to the host in chunks, with a live progress line that ends with the saved path; Ctrl-C
              cancels it (until the last chunk is sent) and leaves nothing. The title is the file's name
              unless --title is given; --subtitles burns them in and saves an MP4 (needs FFmpeg);
              --duration tells the host the recording's length, from which it estimates the size (progress)
  downloads   the download tasks (this and earlier runs) as a table, newest first
  cancel, remove, open
              cancel a running download, forget an ended one (its file stays), show its file in the file
              manager
  resume      go on with a download that an exit of its host interrupted (the downloads table marks it
              resumable): a direct file fetches what it misses, from the start when the source changed, an
              HLS save the segments it misses; shown as download shows it

The shell keeps one host process (and so every stream it serves) alive for a session of commands, read
one per line from the standard input:
  discover [MS]              search for renderers (default 4000 ms)
  device <name|location|id>  choose the renderer for the commands below (from the last discovery)
  cast <url> [--kind K] [--title T] [--subtitles file.srt] [--content-type T] [--duration S]
             [--video URL --audio URL]
                             cast a video: kinds progressive (default), hls, hls-transcode; with
                             --video and --audio, separate tracks joined live (the url is ignored)
  capture <file> [--title T] [--duration S]
                             cast a recorded tab as the one-shot command does (until Ctrl-C or Enter)
  play | pause | stop        transport commands
  seek <seconds>             move playback (a live stream is restarted at the position)
  volume <0-100>             set the renderer's volume (a whole number)
  status                     state, position and duration once, corrected for the active cast
  watch                      poll the status as a progress bar until Ctrl-C or Enter
  download <url> [options]   save a video as the one-shot command does (Ctrl-C cancels it)
  record <file> [options]    save a WebM recording as the one-shot command does (Ctrl-C cancels it)
  downloads                  the download tasks as a table
  cancel | remove | open <task id>
                             cancel, forget or show a download
  resume <task id>           go on with a download an exit interrupted, as download does
  raw <json>                 send one request as it is
  quit                       end the session (the host ends; streams stop)
A line with a usage problem is reported and the session goes on; the session ends when the host is gone.

Options (anywhere on the command line):
  --json      print answers as the host wrote them, one JSON document per line (DEL and C1 control
              characters, which JSON leaves as they are, written as \u escapes)
  --host PATH the host executable (default: $MARROWLIGHT_HOST when set, else marrowlight beside this
              program)
  -h, --help  this text

Names, addresses and messages from renderers and the host are printed with control characters (escape
sequences among them) shown as \xNN.

Exit status: 0 when every answer had "ok" true, 1 when an answer reported an error (for capture, also when
an upload failed), 2 on a usage problem (unknown command or option, missing or extra argument, a number
that is not one or is out of range, a file that cannot be read) or when the host could not be started,
ended or closed its output. A shell session ends with the highest status of its lines.
)";

volatile std::sig_atomic_t interrupted = 0;

// The media read and sent per "downloadCaptureAppend" of `record`.
constexpr std::size_t kRecordingChunkBytes = 1024 * 1024;

// `capture`: the rate assumed for a recording whose length is not known (2 Mbit/s), how long the host waits
// for the renderer to connect, and how long one upload may take.
constexpr std::size_t kAssumedCaptureBytesPerSecond = 256 * 1024;
constexpr long kCaptureActivateTimeoutMs = 45000;
constexpr auto kCaptureUploadTimeout = std::chrono::seconds(30);
// The most of an upload's error answer shown.
constexpr std::size_t kShownAnswerBytes = 300;

// Prints "marrowlight-cli: <message>" on the standard error.
void complain(std::string_view message) {
  std::fprintf(stderr, "marrowlight-cli: %s\n", forTerminal(message).c_str());
}

// A member of a JSON object, or null when `j` is not an object or has no such member.
const Json& member(const Json& j, const char* key) {
  static const Json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

// A string member as the host sent it; empty when absent or not a string.
std::string field(const Json& j, const char* key) {
  const Json& v = member(j, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// A string member, safe to print.
std::string shown(const Json& j, const char* key) {
  return forTerminal(field(j, key));
}

long long count(const Json& j, const char* key) {
  const Json& v = member(j, key);
  return v.is_number() ? v.get<long long>() : 0;
}

struct Session {
  marrowlight::cli::HostClient client;
  bool json = false;
  Json devices = Json::array();
  Json device = nullptr;
  int counter = 0;
  int failures = 0;         // answers that reported an error
  bool usageError = false;  // a shell line that could not be run as written
  bool hostGone = false;    // the host ended or closed its output: nothing more can be sent

  // Sends one request body; gives the answer's body, or nullopt when the host is gone.
  std::optional<std::string> exchange(const std::string& body) {
    auto answer = client.exchange(body);
    if (!answer) {
      complain(answer.error().text());
      hostGone = true;
      return std::nullopt;
    }
    return std::move(*answer);
  }

  // Sends one request; gives the answer, or nullopt when the host is gone or its answer is unreadable.
  std::optional<Json> call(Json request, bool print = true) {
    request["requestId"] = "cli-" + std::to_string(++counter);
    auto body = exchange(marrowlight::util::dumpJson(request));
    if (!body) return std::nullopt;
    auto parsed = marrowlight::util::parseJson(*body);
    if (!parsed) {
      complain("unreadable answer: " + *body);
      ++failures;
      return std::nullopt;
    }
    if (!parsed->value("ok", false)) ++failures;
    if (print && json) std::printf("%s\n", jsonForTerminal(*body).c_str());
    if (print && !json && !parsed->value("ok", false)) printError(*parsed);
    return std::move(*parsed);
  }

  static void printError(const Json& response) {
    const Json& e = member(response, "error");
    std::printf("error %s: %s\n", shown(e, "code").c_str(), shown(e, "message").c_str());
    if (e.contains("details")) {
      std::printf("  details: %s\n", jsonForTerminal(marrowlight::util::dumpJson(e["details"])).c_str());
    }
  }

  // The exit status so far: 2 for a gone host or a usage problem, 1 for an answer with an error, else 0.
  int status() const { return hostGone || usageError ? 2 : failures > 0 ? 1 : 0; }
};

void printPing(const Json& result) {
  std::printf("Marrowlight %s on %s (%s)\n", shown(result, "version").c_str(),
              shown(result, "platform").c_str(), shown(result, "runtime").c_str());
  const Json& f = member(result, "ffmpeg");
  if (member(f, "available") == true) {
    std::printf("FFmpeg: %s (%s)\n  %s\n", shown(f, "path").c_str(), shown(f, "source").c_str(),
                shown(f, "version").c_str());
  } else {
    std::printf("FFmpeg: not found\n");
  }
  std::printf("Capabilities:");
  for (const auto& c : member(result, "capabilities")) {
    if (c.is_string()) std::printf(" %s", forTerminal(c.get<std::string>()).c_str());
  }
  std::printf("\n");
}

void printDevices(const Json& result) {
  const Json& list = member(result, "devices");
  if (list.empty()) {
    std::printf("No renderer answered.\n");
  } else {
    std::printf("%-3s %-24s %-20s %-16s %-6s %s\n", "#", "NAME", "MODEL", "ADDRESS", "VOLUME", "LOCATION");
    int i = 0;
    for (const auto& d : list) {
      std::printf("%-3d %-24s %-20s %-16s %-6s %s\n", ++i, shown(d, "name").c_str(),
                  shown(d, "model").c_str(), shown(d, "address").c_str(),
                  d.contains("renderingControl") ? "yes" : "no", shown(d, "location").c_str());
    }
  }
  const Json& diag = member(result, "diagnostics");
  std::printf("(%lld responses, %lld locations)\n", count(diag, "responses"), count(diag, "locations"));
  for (const auto& e : member(diag, "descriptionErrors")) {
    if (e.is_string()) std::printf("  description error: %s\n", forTerminal(e.get<std::string>()).c_str());
  }
}

std::string formatTime(double s) {
  if (s < 0) s = 0;
  long t = static_cast<long>(s);
  return fmt::format("{}:{:02}:{:02}", t / 3600, (t / 60) % 60, t % 60);
}

void printStatus(const Json& r, bool inPlace) {
  double pos = r.value("currentTime", 0.0), dur = r.value("duration", 0.0);
  std::string bar;
  if (dur > 0) {
    int filled = static_cast<int>(30 * std::min(1.0, pos / dur));
    bar = "[" + std::string(filled, '#') + std::string(30 - filled, '-') + "] ";
  }
  std::printf("%s%-8s %s%s / %s", inPlace ? "\r" : "", shown(r, "state").c_str(), bar.c_str(),
              formatTime(pos).c_str(), dur > 0 ? formatTime(dur).c_str() : "?");
  if (!inPlace) std::printf("\n");
  std::fflush(stdout);
}

bool discover(Session& s, long timeoutMs, bool print) {
  auto r = s.call(Json{{"action", "discover"}, {"timeout", timeoutMs}}, print && s.json);
  if (!r || !r->value("ok", false)) return false;
  s.devices = member(member(*r, "result"), "devices");
  if (print && !s.json) printDevices((*r)["result"]);
  return true;
}

// Chooses a renderer of the last discovery by its name (as sent or as printed), location or id.
bool chooseDevice(Session& s, const std::string& which) {
  for (const auto& d : s.devices) {
    if (field(d, "name") == which || shown(d, "name") == which || field(d, "location") == which ||
        field(d, "id") == which) {
      s.device = d;
      return true;
    }
  }
  complain("no renderer named \"" + which + "\" in the last discovery");
  return false;
}

bool cast(Session& s, const Json& media) {
  auto r = s.call(Json{{"action", "cast"}, {"device", s.device}, {"media", media}});
  if (!r || !r->value("ok", false)) return false;
  if (!s.json) {
    const Json& res = (*r)["result"];
    std::printf("Casting to %s: %s\n", shown(res, "device").c_str(), shown(res, "streamUrl").c_str());
    if (!field(res, "warning").empty()) std::printf("  %s\n", shown(res, "warning").c_str());
  }
  return true;
}

// Polls the status once a second until Ctrl-C, or until a line (or the end) arrives on stdin.
void watch(Session& s) {
  interrupted = 0;
  while (!interrupted) {
    auto r = s.call(Json{{"action", "transportStatus"}, {"device", s.device}}, s.json);
    if (!r) return;
    if (!s.json && r->value("ok", false)) printStatus((*r)["result"], true);
    if (marrowlight::platform::waitForInput(1000)) {
      std::string line;
      std::getline(std::cin, line);
      break;
    }
  }
  if (!s.json) std::printf("\n");
}

// Shows a task's progress line in place.
void showProgress(const Session& s, const Json& task, marrowlight::cli::SpeedMeter& speed) {
  speed.add(std::chrono::steady_clock::now(), count(task, "downloadedBytes"));
  if (!s.json)
    std::printf("\r%s\x1b[K", marrowlight::cli::progressLine(task, speed.bytesPerSecond()).c_str());
  std::fflush(stdout);
}

// Ends the progress line of a task that has ended: the saved path when it completed, else its state (and
// error), counted as a failure. True when it completed.
bool reportEnd(Session& s, const Json& task) {
  const std::string status = field(task, "status");
  if (!s.json) std::printf("\n");
  if (status == "completed") {
    if (!s.json) std::printf("Saved %s\n", shown(task, "filePath").c_str());
    return true;
  }
  if (!s.json)
    std::printf("%s%s\n", status.c_str(),
                field(task, "error").empty() ? "" : (": " + shown(task, "error")).c_str());
  ++s.failures;
  return false;
}

// Shows a download's progress in place until it ends; Ctrl-C cancels it and waits for its end. True when
// it completed.
bool followDownload(Session& s, const std::string& id) {
  marrowlight::cli::SpeedMeter speed;
  interrupted = 0;
  bool canceled = false;
  for (;;) {
    if (interrupted && !canceled) {
      canceled = true;
      s.call(Json{{"action", "downloadCancel"}, {"taskId", id}}, s.json);
    }
    auto r = s.call(Json{{"action", "downloadStatus"}, {"taskId", id}}, s.json);
    if (!r || !r->value("ok", false)) return false;
    const Json& task = (*r)["result"];
    showProgress(s, task, speed);
    const std::string status = field(task, "status");
    if (status == "completed" || status == "failed" || status == "canceled") return reportEnd(s, task);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

void download(Session& s, const Command& c) {
  auto r = s.call(Json{{"action", "downloadStart"}, {"media", c.media}, {"threads", c.threads}});
  if (!r || !r->value("ok", false)) return;
  const Json& task = (*r)["result"];
  if (!s.json)
    std::printf("Downloading %s (task %s). Ctrl-C cancels.\n", shown(task, "title").c_str(),
                shown(task, "id").c_str());
  followDownload(s, field(task, "id"));
}

// Goes on with an interrupted download and follows it as download does.
void resume(Session& s, const Command& c) {
  auto r = s.call(Json{{"action", "downloadResume"}, {"taskId", c.taskId}});
  if (!r || !r->value("ok", false)) return;
  const Json& task = (*r)["result"];
  if (!s.json)
    std::printf("Resuming %s (task %s). Ctrl-C cancels.\n", shown(task, "title").c_str(), shown(task, "id").c_str());
  followDownload(s, field(task, "id"));
}

// Sends one request of a recording; gives its task, or nullopt when it failed (the error shown below the
// progress line).
std::optional<Json> recordingStep(Session& s, Json request) {
  auto r = s.call(std::move(request), s.json);
  if (!r) return std::nullopt;
  if (!r->value("ok", false)) {
    if (!s.json) {
      std::printf("\n");
      Session::printError(*r);
    }
    return std::nullopt;
  }
  return std::move((*r)["result"]);
}

// Sends a recorded file through the host as the browser sends a recording: started, appended in chunks of
// Base64 in their order, finished. Ctrl-C cancels it (until the last chunk has been sent).
void record(Session& s, const Command& c) {
  std::ifstream in(marrowlight::platform::utf8Path(c.file), std::ios::binary);
  if (!in.is_open()) {
    complain("record: cannot read " + c.file);
    s.usageError = true;
    return;
  }
  auto started = recordingStep(s, Json{{"action", "downloadCaptureStart"}, {"media", c.media}});
  if (!started) return;
  const std::string id = field(*started, "id");
  if (!s.json)
    std::printf("Saving %s as %s (task %s). Ctrl-C cancels.\n", shown(*started, "title").c_str(),
                shown(*started, "fileName").c_str(), shown(*started, "id").c_str());
  marrowlight::cli::SpeedMeter speed;
  interrupted = 0;
  std::string chunk(kRecordingChunkBytes, '\0');
  for (bool more = true; more;) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    more = got == chunk.size();
    if (interrupted || in.bad()) {
      if (in.bad()) complain("record: cannot read " + c.file);
      if (auto canceled = recordingStep(s, Json{{"action", "downloadCancel"}, {"taskId", id}}))
        reportEnd(s, *canceled);
      return;
    }
    if (got == 0) break;
    auto task = recordingStep(
        s, Json{{"action", "downloadCaptureAppend"},
                {"taskId", id},
                {"data", marrowlight::util::base64Encode(std::string_view(chunk.data(), got))}});
    if (!task) return;
    showProgress(s, *task, speed);
  }
  if (auto finished = recordingStep(s, Json{{"action", "downloadCaptureFinish"}, {"taskId", id}})) {
    reportEnd(s, *finished);
  }
}

// How fast `capture` uploads a recording: one chunk a second, as the browser's MediaRecorder hands them over.
struct CapturePace {
  std::uintmax_t fileBytes = 0;
  std::size_t chunkBytes = kAssumedCaptureBytesPerSecond;
  double seconds = 0;  // the recording's length; 0 when not known
  std::string source;  // where the length came from: "--duration", "ffprobe", or "" when assumed
};

// The length of a media file in seconds as ffprobe reads it, when ffprobe is on the search path; nullopt
// when it is not there or cannot tell (a recording straight from a browser often has no length).
std::optional<double> probeSeconds(const std::string& file) {
  auto ffprobe = marrowlight::platform::lookPath(marrowlight::platform::executableFileName("ffprobe"));
  if (!ffprobe) return std::nullopt;
  marrowlight::platform::RunOptions o;
  o.process.program = *ffprobe;
  o.process.args = {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file};
  o.timeout = std::chrono::seconds(15);
  auto r = marrowlight::platform::run(o);
  if (!r || !r->success()) return std::nullopt;
  const std::string_view out = marrowlight::util::trimSpace(r->out);
  double seconds = 0;
  auto [end, error] = std::from_chars(out.data(), out.data() + out.size(), seconds);
  if (error != std::errc() || end != out.data() + out.size() || !std::isfinite(seconds) || seconds <= 0)
    return std::nullopt;
  return seconds;
}

// The pace of a recording of `fileBytes`: its length from --duration (`c.number`), else from ffprobe; chunks
// of the file's size over its length (at most what one upload may carry), else of the assumed rate.
CapturePace capturePace(const Command& c, std::uintmax_t fileBytes) {
  CapturePace pace;
  pace.fileBytes = fileBytes;
  if (c.number > 0) {
    pace.seconds = c.number;
    pace.source = "--duration";
  } else if (auto probed = probeSeconds(c.file)) {
    pace.seconds = *probed;
    pace.source = "ffprobe";
  }
  if (pace.seconds > 0) {
    const double perSecond = std::ceil(static_cast<double>(fileBytes) / pace.seconds);
    pace.chunkBytes = static_cast<std::size_t>(
        std::clamp(perSecond, 1.0, static_cast<double>(marrowlight::proxy::kMaxCaptureChunkBytes)));
  }
  return pace;
}

// Uploads a recording to a capture's upload address the way the browser hands its recording over: one
// chunk a second, each in a POST of its own (Content-Type video/webm, answered 204), the first one (the
// WebM header) at once. Runs on a thread of its own until the whole file has been sent or stop() is called.
// An upload that is refused or fails is noted and the next chunk follows on time.
// Thread safety: the member functions may be called from any thread; stop() (and the destructor) from one
// thread at a time.
class CaptureUpload {
 public:
  struct Failure {
    std::size_t chunk = 0;  // counted from 1
    std::string reason;
  };

  CaptureUpload(std::ifstream file, std::string url, std::size_t chunkBytes)
      : file_(std::move(file)), url_(std::move(url)), chunkBytes_(chunkBytes) {
    thread_ = std::jthread([this] { run(); });
  }
  ~CaptureUpload() { stop(); }
  CaptureUpload(const CaptureUpload&) = delete;
  CaptureUpload& operator=(const CaptureUpload&) = delete;

  // Waits until the first upload has been answered or the uploads have ended, or until Ctrl-C.
  void awaitFirst() {
    std::unique_lock lock(mutex_);
    while (!interrupted && answered_ == 0 && !ended_) changed_.wait_for(lock, std::chrono::milliseconds(100));
  }
  // Ends the uploads (one under way is abandoned) and waits for the thread. Idempotent.
  void stop() {
    stop_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  // The failed uploads since the last call, in their order.
  std::vector<Failure> takeFailures() {
    std::lock_guard lock(mutex_);
    return std::exchange(failures_, {});
  }
  // True once every chunk of the file has been answered.
  bool fileSent() const {
    std::lock_guard lock(mutex_);
    return fileSent_;
  }
  // Chunks sent and answered so far.
  std::size_t answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  // Bytes of the chunks the host took.
  std::uintmax_t acceptedBytes() const {
    std::lock_guard lock(mutex_);
    return acceptedBytes_;
  }

 private:
  void run() {
    const auto start = marrowlight::util::Clock::now();
    std::string chunk(chunkBytes_, '\0');
    for (std::size_t n = 0;; ++n) {
      if (n > 0 && !stop_.sleepFor(start + std::chrono::seconds(n) - marrowlight::util::Clock::now())) break;
      file_.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      const auto got = static_cast<std::size_t>(file_.gcount());
      if (file_.bad()) {
        note(n + 1, 0, "cannot read the recording");
        break;
      }
      if (got == 0) {
        std::lock_guard lock(mutex_);
        fileSent_ = true;
        break;
      }
      marrowlight::http::Request request;
      request.method = "POST";
      request.url = url_;
      request.headers.set("Content-Type", "video/webm");
      request.body.assign(chunk.data(), got);
      request.timeout = kCaptureUploadTimeout;
      auto answer = marrowlight::http::fetch(stop_, request);
      if (stop_.done()) break;
      if (!answer) {
        note(n + 1, 0, answer.error().text());
      } else if (answer->status != 204) {
        std::string body(marrowlight::util::trimSpace(answer->body));
        if (body.size() > kShownAnswerBytes) body = body.substr(0, kShownAnswerBytes) + "...";
        note(n + 1, 0, fmt::format("HTTP {}{}{}", answer->status, body.empty() ? "" : ": ", body));
      } else {
        note(n + 1, got, "");
      }
      if (got < chunk.size() || file_.peek() == std::ifstream::traits_type::eof()) {
        std::lock_guard lock(mutex_);
        fileSent_ = true;
        break;
      }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  // Notes the answer to chunk `number`: `accepted` bytes taken, or the reason it was not.
  void note(std::size_t number, std::size_t accepted, std::string failure) {
    std::lock_guard lock(mutex_);
    ++answered_;
    acceptedBytes_ += accepted;
    if (!failure.empty()) failures_.push_back(Failure{number, std::move(failure)});
    changed_.notify_all();
  }

  std::ifstream file_;  // read by the thread only
  const std::string url_;
  const std::size_t chunkBytes_;
  const marrowlight::util::Context stop_ = marrowlight::util::Context().withCancel();
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t answered_ = 0;
  std::uintmax_t acceptedBytes_ = 0;
  bool fileSent_ = false;
  bool ended_ = false;
  std::vector<Failure> failures_;
  std::jthread thread_;  // last: started when everything above is ready
};

// Shows the uploads that failed since the last call, each on a line of its own above the live line (on the
// standard error with --json), and counts them as failures.
void reportFailedUploads(Session& s, CaptureUpload& upload, int& failed) {
  for (const auto& r : upload.takeFailures()) {
    ++failed;
    ++s.failures;
    const std::string text = fmt::format("upload of chunk {} failed: {}", r.chunk, r.reason);
    if (s.json) {
      complain(text);
    } else {
      std::printf("\r\x1b[K%s\n", forTerminal(text).c_str());
    }
  }
  std::fflush(stdout);
}

// Casts a recorded browser tab the way the extension does: the host prepares a capture, the recording is
// uploaded in real time, and once the first chunk is there the host casts the capture's stream and answers
// when the renderer has connected. Then the counters are shown until Ctrl-C, Enter or the end of the input;
// at the end the uploads stop and the renderer is stopped.
void capture(Session& s, const Command& c) {
  interrupted = 0;
  std::ifstream file(marrowlight::platform::utf8Path(c.file), std::ios::binary);
  std::error_code sizeError;
  const std::uintmax_t fileBytes =
      std::filesystem::file_size(marrowlight::platform::utf8Path(c.file), sizeError);
  if (!file.is_open() || sizeError) {
    complain("capture: cannot read " + c.file);
    s.usageError = true;
    return;
  }
  if (fileBytes == 0) {
    complain("capture: " + c.file + " is empty");
    s.usageError = true;
    return;
  }
  const CapturePace pace = capturePace(c, fileBytes);
  auto prepared = s.call(Json{{"action", "capturePrepare"}, {"device", s.device}, {"media", c.media}});
  if (!prepared || !prepared->value("ok", false)) return;
  const Json& result = (*prepared)["result"];
  const std::string id = field(result, "captureId");
  if (!s.json) {
    std::printf("Casting %s to %s: %s\n", shown(c.media, "title").c_str(), shown(result, "device").c_str(),
                shown(result, "streamUrl").c_str());
    if (!field(result, "warning").empty()) std::printf("  %s\n", shown(result, "warning").c_str());
    using marrowlight::cli::formatBytes;
    std::printf("Uploading %s, %s a second (%s).\n", formatBytes(static_cast<double>(pace.fileBytes)).c_str(),
                formatBytes(static_cast<double>(pace.chunkBytes)).c_str(),
                pace.source.empty() ? "length unknown: 2 Mbit/s assumed"
                                    : fmt::format("{:.1f} s from {}", pace.seconds, pace.source).c_str());
    std::fflush(stdout);
  }
  CaptureUpload upload(std::move(file), field(result, "uploadUrl"), pace.chunkBytes);
  int failed = 0;
  upload.awaitFirst();
  reportFailedUploads(s, upload, failed);
  if (interrupted) return;  // nothing was cast yet

  auto active = s.call(Json{{"action", "captureActivate"},
                            {"captureId", id},
                            {"device", s.device},
                            {"timeout", kCaptureActivateTimeoutMs}});
  if (!active || !active->value("ok", false)) {
    // The host ends a capture whose activation failed itself (and stops the renderer it had started).
    upload.stop();
    reportFailedUploads(s, upload, failed);
    return;
  }
  if (!s.json) std::printf("The renderer is connected. Press Ctrl-C (or Enter) to stop.\n");
  Json stats = member(member(*active, "result"), "stats");
  while (!interrupted) {
    auto r = s.call(Json{{"action", "captureStatus"}, {"captureId", id}}, s.json);
    if (!r) break;
    reportFailedUploads(s, upload, failed);
    if (!r->value("ok", false)) {
      if (!s.json) {
        std::printf("\r\x1b[K");
        Session::printError(*r);
      }
    } else {
      const Json& status = (*r)["result"];
      stats = member(status, "stats");
      if (!s.json) {
        std::printf("\r%s\x1b[K", marrowlight::cli::captureLine(stats, upload.fileSent(), failed).c_str());
        std::fflush(stdout);
      }
      if (member(status, "active") != true) {
        if (!s.json) std::printf("\nThe capture has ended.");
        break;
      }
    }
    if (marrowlight::platform::waitForInput(1000)) {
      std::string line;
      std::getline(std::cin, line);
      break;
    }
  }
  if (!s.json) std::printf("\n");
  upload.stop();
  reportFailedUploads(s, upload, failed);
  if (s.hostGone) return;
  auto stopped = s.call(Json{{"action", "transport"}, {"command", "stop"}, {"device", s.device}});
  if (!s.json) {
    using marrowlight::cli::formatBytes;
    const bool stopOk = stopped && stopped->value("ok", false);
    std::printf("%sUploaded %s of %s in %zu chunk%s%s; encoded %s.\n", stopOk ? "Stopped. " : "",
                formatBytes(static_cast<double>(upload.acceptedBytes())).c_str(),
                formatBytes(static_cast<double>(pace.fileBytes)).c_str(), upload.answered(),
                upload.answered() == 1 ? "" : "s",
                failed > 0 ? fmt::format(" ({} failed)", failed).c_str() : "",
                formatBytes(static_cast<double>(count(stats, "outputBytes"))).c_str());
  }
}

void downloadTask(Session& s, const Command& c) {
  static const std::map<std::string, std::string> kActions = {
      {"cancel", "downloadCancel"}, {"remove", "downloadRemove"}, {"open", "downloadOpenFolder"}};
  auto r = s.call(Json{{"action", kActions.at(c.name)}, {"taskId", c.taskId}});
  if (r && r->value("ok", false) && !s.json) {
    if (c.name == "cancel") {
      std::printf("%s: %s\n", shown((*r)["result"], "id").c_str(), shown((*r)["result"], "status").c_str());
    } else {
      std::printf("%s: ok\n", c.name.c_str());
    }
  }
}

// Runs one checked command against the chosen renderer (or none).
void run(Session& s, const Command& c) {
  if (marrowlight::cli::drivesRenderer(c.name) && s.device.is_null()) {
    complain("choose a renderer first (device <name>)");
    s.usageError = true;
    return;
  }
  if (c.name == "ping") {
    auto r = s.call(Json{{"action", "ping"}});
    if (r && !s.json && r->value("ok", false)) printPing((*r)["result"]);
  } else if (c.name == "discover") {
    discover(s, static_cast<long>(c.number), true);
  } else if (c.name == "cast") {
    cast(s, c.media);
  } else if (c.name == "play" || c.name == "pause" || c.name == "stop") {
    auto r = s.call(Json{{"action", "transport"}, {"command", c.name}, {"device", s.device}});
    if (r && r->value("ok", false) && !s.json) std::printf("%s: ok\n", c.name.c_str());
  } else if (c.name == "seek") {
    auto r = s.call(
        Json{{"action", "transport"}, {"command", "seek"}, {"position", c.number}, {"device", s.device}});
    if (r && r->value("ok", false) && !s.json)
      std::printf("seek: %s\n", shown((*r)["result"], "mode").c_str());
  } else if (c.name == "volume") {
    auto r = s.call(Json{{"action", "setVolume"}, {"volume", c.number}, {"device", s.device}});
    if (r && r->value("ok", false) && !s.json) std::printf("volume: %g\n", c.number);
  } else if (c.name == "status") {
    auto r = s.call(Json{{"action", "transportStatus"}, {"device", s.device}});
    if (r && r->value("ok", false) && !s.json) printStatus((*r)["result"], false);
  } else if (c.name == "watch") {
    watch(s);
  } else if (c.name == "download") {
    download(s, c);
  } else if (c.name == "record") {
    record(s, c);
  } else if (c.name == "capture") {
    capture(s, c);
  } else if (c.name == "downloads") {
    auto r = s.call(Json{{"action", "downloadList"}});
    if (r && r->value("ok", false) && !s.json) {
      std::printf("%s", marrowlight::cli::taskTable(member((*r)["result"], "tasks")).c_str());
    }
  } else if (c.name == "cancel" || c.name == "remove" || c.name == "open") {
    downloadTask(s, c);
  } else if (c.name == "resume") {
    resume(s, c);
  }
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (std::isspace(static_cast<unsigned char>(c)) && !quoted) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// What follows the first word of a shell line, trimmed.
std::string restOfLine(const std::string& line, const std::string& first) {
  std::string_view rest = line;
  rest = marrowlight::util::trimSpace(rest);
  return std::string(marrowlight::util::trimSpace(rest.substr(first.size())));
}

// Runs one shell line. False when the session should end.
bool runLine(Session& s, const std::string& line) {
  auto w = words(line);
  if (w.empty()) return true;
  const std::string& name = w[0];
  if (name == "quit" || name == "exit") return false;
  if (name == "device") {
    // The rest of the line: renderer names often hold spaces.
    std::string which = restOfLine(line, name);
    if (which.size() >= 2 && which.front() == '"' && which.back() == '"')
      which = which.substr(1, which.size() - 2);
    if (which.empty()) {
      complain("device: the renderer is missing (usage: device <name|location|id>)");
      s.usageError = true;
    } else if (chooseDevice(s, which)) {
      if (!s.json) std::printf("Using %s\n", shown(s.device, "name").c_str());
    } else {
      s.usageError = true;
    }
    return true;
  }
  if (name == "raw") {
    auto parsed = marrowlight::util::parseJson(restOfLine(line, name));
    if (!parsed) {
      complain("raw: " + parsed.error().text());
      s.usageError = true;
      return true;
    }
    auto r = s.call(*parsed);
    if (r && !s.json && r->value("ok", false))
      std::printf("%s\n", jsonForTerminal((*r)["result"].dump(2)).c_str());
    return !s.hostGone;
  }
  auto command = marrowlight::cli::parseCommand(name, std::vector<std::string>(w.begin() + 1, w.end()),
                                                CommandSource::kShell);
  if (!command) {
    complain(command.error().text());
    s.usageError = true;
    return true;
  }
  run(s, *command);
  return !s.hostGone;
}

void shell(Session& s) {
  bool tty = marrowlight::platform::inputIsTerminal();
  for (;;) {
    if (tty) {
      std::printf("marrowlight> ");
      std::fflush(stdout);
    }
    std::string line;
    if (!std::getline(std::cin, line)) break;
    if (marrowlight::util::trimSpace(line).empty()) continue;
    if (!tty && !s.json) std::printf("> %s\n", forTerminal(line).c_str());
    if (!runLine(s, line)) break;
  }
}

// Sends each request exactly as given and prints each answer.
void raw(Session& s, const std::vector<std::string>& requests) {
  for (const auto& request : requests) {
    auto body = s.exchange(request);
    if (!body) return;
    auto parsed = marrowlight::util::parseJson(*body);
    if (s.json || !parsed) {
      std::printf("%s\n", jsonForTerminal(*body).c_str());
    } else if (!parsed->value("ok", false)) {
      Session::printError(*parsed);
    } else {
      std::printf("%s\n", jsonForTerminal((*parsed)["result"].dump(2)).c_str());
    }
    if (!parsed || !parsed->value("ok", false)) ++s.failures;
  }
}

// Runs the command of the command line in its one-shot form.
void runOnce(Session& s, const Command& c) {
  if (c.name == "shell") return shell(s);
  if (c.name == "raw") return raw(s, c.requests);
  if (!marrowlight::cli::drivesRenderer(c.name)) return run(s, c);
  // Renderer commands: find the renderer first.
  if (!discover(s, 3000, false)) return;
  if (!chooseDevice(s, c.device)) {
    s.usageError = true;
    return;
  }
  if (c.name == "status") {
    if (!s.json) std::printf("Press Ctrl-C (or Enter) to stop watching.\n");
    return watch(s);
  }
  if (c.name != "cast") return run(s, c);
  if (!cast(s, c.media)) return;
  if (!s.json) std::printf("Playing. Press Ctrl-C (or Enter) to stop.\n");
  watch(s);
  if (!s.hostGone) s.call(Json{{"action", "transport"}, {"command", "stop"}, {"device", s.device}}, s.json);
}

int usage(std::string_view message) {
  complain(message);
  std::fprintf(stderr, "(marrowlight-cli --help lists the commands and their arguments)\n");
  return 2;
}

// The command line: options anywhere, the command's name and its words.
struct Arguments {
  bool json = false;
  std::string host;
  std::string name;
  std::vector<std::string> words;
};

// Reads the command line; an exit status instead when the program should end at once (help, usage).
std::variant<Arguments, int> parseArguments(const std::vector<std::string>& argv) {
  Arguments args;
  const std::size_t argc = argv.size();
  for (std::size_t i = 0; i < argc; ++i) {
    const std::string& a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (a == "--json") {
      args.json = true;
    } else if (a == "--host") {
      if (i + 1 >= argc) return usage("--host needs the path of the host executable");
      args.host = argv[++i];
    } else if (!args.name.empty()) {
      args.words.push_back(a);
    } else if (a.starts_with("-")) {
      return usage("unknown option " + a);
    } else {
      args.name = a;
    }
  }
  if (args.name.empty()) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  return args;
}

// Starts the host given on the command line, else the default one; nullopt (reported) when it cannot start.
std::optional<marrowlight::cli::HostClient> startHost(std::string host) {
  if (host.empty()) {
    auto path = marrowlight::cli::defaultHostPath();
    if (!path) {
      complain(path.error().text());
      return std::nullopt;
    }
    host = *path;
  }
  auto client = marrowlight::cli::HostClient::start(host);
  if (!client) {
    complain(client.error().text());
    return std::nullopt;
  }
  return std::move(*client);
}

// Ends the session's host and gives the exit status of the whole command.
int finish(Session& s) {
  // A host that ended before it was asked to (its input is still open) died on its own.
  if (!s.hostGone && !s.client.running()) {
    complain("the host ended by itself");
    s.hostGone = true;
  }
  auto end = s.client.finish();
  if (!s.hostGone && end && !end->success()) {
    complain(end->signal != 0 ? fmt::format("the host was ended by signal {}", end->signal)
                              : fmt::format("the host exited with status {}", end->code));
    s.hostGone = true;
  }
  return s.status();
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parseArguments(marrowlight::platform::commandLineArguments(argc, argv));
  if (const int* exitStatus = std::get_if<int>(&parsed)) return *exitStatus;
  const Arguments& args = std::get<Arguments>(parsed);
  auto command = marrowlight::cli::parseCommand(args.name, args.words, CommandSource::kArguments);
  if (!command) return usage(command.error().text());
  // Ctrl-C in a terminal reaches every process of its group, the host too, which must outlive it to cancel
  // what it runs: the host is started while it is ignored (and keeps ignoring it); this program catches it.
  std::signal(SIGINT, SIG_IGN);
  auto client = startHost(args.host);
  if (!client) return 2;
  Session s{std::move(*client), args.json};
  marrowlight::platform::catchInterrupt(&interrupted);
  runOnce(s, *command);
  return finish(s);
}
