// Tab capture with a real headless Chromium: a page records a canvas and an oscillator with MediaRecorder and
// uploads every chunk, cross-origin, to the real host's upload address (so Chromium sends its CORS preflight
// to the proxy), while this test plays the renderer by fetching the stream; the stream the proxy encodes
// from the recording is then read with the real FFmpeg. The renderer's control side is the fake renderer on
// 127.0.0.1.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/client.hpp"
#include "platform/process.hpp"
#include "support/fake_renderer.hpp"
#include "support/ffmpeg_run.hpp"
#include "support/host_process.hpp"
#include "support/test_origin.hpp"
#include "support/test_paths.hpp"

extern char** environ;

namespace marrowlight {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::Json;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr int kRecordSeconds = 8;
constexpr int kWidth = 640;
constexpr int kHeight = 360;

// The page: a green canvas with a moving white square and a frame counter, and a 440 Hz oscillator, recorded
// as VP8/Opus WebM in 1 s chunks, each POSTed in order to `upload` as video/webm. Before recording it sends
// the same kind of request to `foreign`, a server that answers the preflight without CORS headers, which
// Chromium must refuse. At the end it POSTs a report to /report on its own origin.
constexpr const char* kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>capture</title></head>
<body><canvas id="c" width="640" height="360"></canvas>
<script>
const params = new URLSearchParams(location.search);
const upload = params.get('upload');
const foreign = params.get('foreign');
const seconds = Number(params.get('seconds'));
const report = {chunks: 0, sizes: [], statuses: [], errors: [], firstBytes: '', foreign: null, mimeType: ''};

function post(url, body) {
  return fetch(url, {method: 'POST', headers: {'Content-Type': 'video/webm'}, body});
}

async function main() {
  try {
    const r = await post(foreign, new Blob(['x']));
    report.foreign = 'status ' + r.status;
  } catch (e) {
    report.foreign = 'refused';
  }

  const canvas = document.getElementById('c');
  const g = canvas.getContext('2d');
  let frame = 0;
  const draw = () => {
    g.fillStyle = 'rgb(30, 160, 60)';
    g.fillRect(0, 0, 640, 360);
    g.fillStyle = '#fff';
    g.fillRect((frame * 8) % 600, 20, 40, 40);
    g.font = '32px sans-serif';
    g.fillText(String(frame), 20, 340);
    frame++;
  };
  draw();
  const timer = setInterval(draw, 33);

  const audio = new AudioContext();
  await audio.resume();
  const osc = audio.createOscillator();
  osc.frequency.value = 440;
  const dest = audio.createMediaStreamDestination();
  osc.connect(dest);
  osc.start();

  const stream = new MediaStream([...canvas.captureStream(30).getVideoTracks(),
                                  ...dest.stream.getAudioTracks()]);
  const recorder = new MediaRecorder(stream, {mimeType: 'video/webm;codecs=vp8,opus'});
  report.mimeType = recorder.mimeType;
  let uploads = Promise.resolve();
  recorder.ondataavailable = (event) => {
    const blob = event.data;
    if (!blob || blob.size === 0) return;
    const index = report.chunks++;
    report.sizes.push(blob.size);
    uploads = uploads.then(async () => {
      if (index === 0) {
        const head = new Uint8Array(await blob.slice(0, 4).arrayBuffer());
        report.firstBytes = Array.from(head, (b) => b.toString(16).padStart(2, '0')).join('');
      }
      try {
        const r = await post(upload, blob);
        report.statuses.push(r.status);
      } catch (e) {
        report.statuses.push(0);
        report.errors.push('chunk ' + index + ': ' + e);
      }
    });
  };
  const stopped = new Promise((resolve) => { recorder.onstop = resolve; });
  recorder.start(1000);
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  recorder.stop();
  await stopped;
  await uploads;
  clearInterval(timer);
  osc.stop();
  await audio.close();
}

main()
  .catch((e) => report.errors.push('page: ' + e))
  .finally(() => fetch('/report', {method: 'POST', body: JSON.stringify(report)}));
</script></body></html>
)html";

std::string percentEncoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The ids of the processes in process group `group` (zombies too).
std::vector<int> groupMembers(int group) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testing::readFile(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    int pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == group) out.push_back(std::stoi(name));
  }
  return out;
}

// The ids of the living processes whose command line mentions `text`.
std::vector<int> processesMentioning(const std::string& text) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (testing::readFile(entry.path() / "cmdline").find(text) != std::string::npos)
      out.push_back(std::stoi(name));
  }
  return out;
}

// A headless Chromium showing one page, in its own process group, with its profile and HOME in a folder of
// its own. The destructor ends the whole group, reaps it and removes the folder. Chromium's helpers that
// outlive the browser come back to this process (a child subreaper) and are reaped here too; its crash
// handlers leave the group for sessions of their own, and are found by the folder their command line names.
class Browser {
 public:
  Browser(fs::path dir, const std::string& url) : dir_(std::move(dir)) {
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "profile");
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    std::vector<std::string> args = {kChromium,
                                     "--headless=new",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--autoplay-policy=no-user-gesture-required",
                                     "--user-data-dir=" + (dir_ / "profile").string(),
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-default-apps",
                                     "--disable-breakpad",
                                     "--disable-quic",
                                     "--disable-dev-shm-usage",
                                     "--disable-background-timer-throttling",
                                     "--disable-renderer-backgrounding",
                                     "--disable-backgrounding-occluded-windows",
                                     "--password-store=basic",
                                     "--use-mock-keychain",
                                     "--enable-logging=stderr",
                                     url};
    const std::string home = (dir_ / "home").string();
    std::vector<std::string> env = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                                    "XDG_CACHE_HOME=" + home + "/.cache",
                                    "CHROME_CONFIG_HOME=" + home + "/.config"};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with("HOME=") || entry.starts_with("XDG_CONFIG_HOME=") ||
          entry.starts_with("XDG_CACHE_HOME=") || entry.starts_with("CHROME_CONFIG_HOME=")) {
        continue;
      }
      env.emplace_back(entry);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string log = (dir_ / "chromium.log").string();

    // Only async-signal-safe calls between fork and exec: other threads of this process hold locks.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      if (null >= 0) ::dup2(null, 0);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (pid > 0) {
      ::setpgid(pid, pid);  // also here, so the group exists before either side goes on
      pid_ = pid;
    }
  }

  ~Browser() {
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  bool started() const { return pid_ > 0; }

  // Whether the browser's own process still runs.
  bool running() {
    if (pid_ <= 0 || exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }

  // The end of Chromium's log (its error output).
  std::string logTail() const {
    std::string text = testing::readFile(dir_ / "chromium.log");
    return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
  }

  // Asks the browser to quit, then kills whatever is left of its group and reaps it all. Idempotent.
  void stop() {
    if (pid_ <= 0) return;
    // The crash handlers, noted while they still name the folder (once exited, a zombie names nothing).
    const auto named = processesMentioning(dir_.string());
    std::set<int> strays(named.begin(), named.end());
    if (running()) {
      ::kill(pid_, SIGTERM);
      testing::eventually(10s, [&] { return !running(); });
    }
    ::kill(-pid_, SIGKILL);
    testing::eventually(15s, [&] {
      while (::waitpid(-pid_, nullptr, WNOHANG) > 0) {
      }
      return groupMembers(pid_).empty();
    });
    if (running()) ::waitpid(pid_, nullptr, 0);
    testing::eventually(15s, [&] {
      const auto left = processesMentioning(dir_.string());
      for (int pid : left) ::kill(pid, SIGKILL);
      strays.insert(left.begin(), left.end());
      return left.empty();
    });
    // Reaped here when they are this process's children by now; another parent reaps its own.
    testing::eventually(15s, [&] {
      std::erase_if(strays, [](int pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
      return strays.empty();
    });
    stoppedGroup_ = pid_;
    pid_ = 0;
  }
  int stoppedGroup() const { return stoppedGroup_; }
  // Whether any process still names the browser's folder.
  bool leftovers() const { return !processesMentioning(dir_.string()).empty(); }

 private:
  fs::path dir_;
  int pid_ = 0;
  int stoppedGroup_ = 0;
  bool exited_ = false;
};

// The test as the renderer: fetches the stream and keeps every byte until the proxy ends it.
class StreamReader {
 public:
  explicit StreamReader(std::string url)
      : ctx_(util::Context().withTimeout(180s)), thread_([this, url = std::move(url)] { read(url); }) {}
  ~StreamReader() {
    ctx_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Waits until the transfer has ended (or gives up after `timeout` and cancels it).
  bool join(std::chrono::milliseconds timeout) {
    const bool ended = testing::eventually(timeout, [&] { return done_.load(); });
    ctx_.cancel();
    thread_.join();
    return ended;
  }
  int status() const { return status_; }
  std::string contentType() const { return contentType_; }
  const std::string& body() const { return body_; }
  std::int64_t size() const { return received_.load(); }

 private:
  void read(const std::string& url) {
    std::this_thread::sleep_for(300ms);  // a renderer connects a moment after it was told to play
    http::Request req;
    req.url = url;
    http::StreamHandler handler;
    handler.onHeaders = [this](const http::Response& r) -> util::Status {
      status_ = r.status;
      contentType_ = r.headers.get("Content-Type");
      return {};
    };
    handler.onData = [this](std::string_view d) -> util::Status {
      body_.append(d);
      received_ += static_cast<std::int64_t>(d.size());
      return {};
    };
    http::Client client;
    (void)client.stream(ctx_, req, handler);
    done_ = true;
  }

  util::Context ctx_;
  int status_ = 0;
  std::string contentType_;
  std::string body_;
  std::atomic<std::int64_t> received_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct Probe {
  std::string text;  // ffprobe's answer as given
  Json streams = Json::array();
  double duration = -1;
};

Probe probe(const std::string& file) {
  platform::RunOptions o;
  o.process.program = platform::lookPath(platform::executableFileName("ffprobe")).value_or("ffprobe");
  o.process.args = {"-v",
                    "error",
                    "-show_entries",
                    "stream=codec_type,codec_name,width,height:format=duration,format_name",
                    "-of",
                    "json",
                    file};
  o.timeout = 60s;
  Probe p;
  auto r = platform::run(o);
  if (!r || !r->success()) return p;
  p.text = r->out;
  Json j = Json::parse(r->out, nullptr, false);
  if (!j.is_object()) return p;
  p.streams = j.value("streams", Json::array());
  p.duration = std::atof(j["format"].value("duration", "-1").c_str());
  return p;
}

// The average colour of the video frame `at` seconds in, as "r g b" bytes; empty when FFmpeg cannot tell.
std::string averageColour(const std::string& file, double at) {
  auto ffmpeg = testing::ffmpegPath();
  if (!ffmpeg) return {};
  platform::RunOptions o;
  o.process.program = *ffmpeg;
  o.process.args = {"-v",        "error",    "-ss", fmt::format("{}", at),  "-i",       file,
                    "-frames:v", "1",        "-vf", "scale=1:1:flags=area", "-pix_fmt", "rgb24",
                    "-f",        "rawvideo", "-"};
  o.timeout = 60s;
  auto r = platform::run(o);
  if (!r || !r->success() || r->out.size() != 3) return {};
  return r->out;
}

// The mean volume of the audio in dB as FFmpeg's volumedetect reports it; 0 when it cannot tell.
double meanVolume(const std::string& file) {
  auto ffmpeg = testing::ffmpegPath();
  if (!ffmpeg) return 0;
  platform::RunOptions o;
  o.process.program = *ffmpeg;
  o.process.args = {"-v",    "info", "-hide_banner", "-i", file,   "-map",
                    "0:a:0", "-af",  "volumedetect", "-f", "null", "-"};
  o.captureStdout = false;
  o.captureStderr = true;
  o.timeout = 60s;
  auto r = platform::run(o);
  if (!r) return 0;
  const auto at = r->err.find("mean_volume:");
  if (at == std::string::npos) return 0;
  return std::atof(r->err.c_str() + at + 12);
}

// The host, and the fake renderer as the TV: its address is loopback, so the stream address is too.
struct Cast {
  dlnatest::FakeRenderer renderer;
  std::unique_ptr<testing::Host> host = testing::Host::start();
  model::Device tv() const {
    model::Device tv = renderer.device();
    tv.Name = "Fake TV";
    tv.Address = "127.0.0.1";
    return tv;
  }
  // A capture action for the TV, as the extension sends it.
  Json send(std::string action, std::string captureID = "", std::int64_t timeoutMs = 0) {
    model::Media media;
    media.Kind = "capture";
    media.Title = "Browser tab";
    return host->call({.Action = std::move(action),
                       .Timeout = timeoutMs,
                       .CaptureID = std::move(captureID),
                       .Device = tv(),
                       .Media = std::move(media)});
  }
};

TEST(CaptureBrowser, ChromiumRecordsAndUploadsAndTheRendererGetsH264AndAac) {
  if (!fs::exists(kChromium)) GTEST_SKIP() << "Chromium is not installed (scripts/install-deps --browser)";
  if (testing::sharedDir().empty() || !fs::exists(testing::sharedDir())) GTEST_SKIP() << "no shared folder";
  if (!testing::ffmpegPath()) GTEST_SKIP() << "ffmpeg is not on the search path";

  Cast f;
  ASSERT_TRUE(f.host);
  Json prepared = f.send("capturePrepare");
  ASSERT_TRUE(prepared.value("ok", false)) << prepared.dump();
  const std::string id = prepared["result"].value("captureId", "");
  const std::string streamUrl = prepared["result"].value("streamUrl", "");
  const std::string uploadUrl = prepared["result"].value("uploadUrl", "");
  ASSERT_FALSE(id.empty()) << prepared.dump();
  ASSERT_TRUE(uploadUrl.starts_with("http://127.0.0.1:")) << uploadUrl;
  ASSERT_TRUE(uploadUrl.ends_with("/capture-upload/" + id)) << uploadUrl;
  ASSERT_TRUE(streamUrl.starts_with("http://127.0.0.1:")) << streamUrl;

  // The page's origin, and a foreign server that answers every request 204 without any CORS header.
  testing::TestOrigin origin;
  origin.route("/capture.html", {.contentType = "text/html; charset=utf-8", .body = kPage});
  origin.route("/report", {.status = 204});
  testing::TestOrigin foreign;
  foreign.route("/sink", {.status = 204});
  ASSERT_EQ(uploadUrl.find(fmt::format(":{}/", origin.port())), std::string::npos)
      << "the page must come from another origin than the upload address";

  // The preflight the proxy answers, asked by hand as Chromium asks it.
  {
    http::Request options;
    options.method = "OPTIONS";
    options.url = uploadUrl;
    options.headers.set("Origin", fmt::format("http://127.0.0.1:{}", origin.port()));
    options.headers.set("Access-Control-Request-Method", "POST");
    options.headers.set("Access-Control-Request-Headers", "content-type");
    options.timeout = 30s;
    auto answer = http::fetch(util::Context(), options);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->status, 204);
    EXPECT_EQ(answer->headers.get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(answer->headers.get("Access-Control-Allow-Methods"), "POST, OPTIONS");
    EXPECT_EQ(answer->headers.get("Access-Control-Allow-Headers"), "Content-Type");
    Json before = f.send("captureStatus", id)["result"]["stats"];
    EXPECT_EQ(before.value("uploadedBytes", -1), 0) << "a preflight uploads nothing";
  }

  const std::string pageUrl =
      origin.url(fmt::format("/capture.html?seconds={}&upload={}&foreign={}", kRecordSeconds,
                             percentEncoded(uploadUrl), percentEncoded(foreign.url("/sink"))));
  Browser browser(fs::path(testing::scratchDir()) / "chromium", pageUrl);
  ASSERT_TRUE(browser.started());

  // The renderer: told to play by captureActivate, it connects and reads until the proxy ends the stream.
  StreamReader reader(streamUrl);
  Json active = f.send("captureActivate", id, 30000);
  ASSERT_TRUE(active.value("ok", false)) << active.dump() << "\n" << browser.logTail();
  EXPECT_TRUE(active["result"].value("receiverConnected", false)) << active.dump();
  EXPECT_EQ(f.renderer.requestsFor("SetAVTransportURI").size(), 1u);
  EXPECT_EQ(dlnatest::soapArgument(f.renderer.requestsFor("SetAVTransportURI").at(0), "CurrentURI"),
            streamUrl);

  // The page reports once the recording has ended and its last chunk is uploaded.
  const bool reported =
      testing::eventually(120s,
                          [&] { return !origin.requestsFor("/report").empty() || !browser.running(); }) &&
      !origin.requestsFor("/report").empty();
  ASSERT_TRUE(reported) << "no report from the page\n" << browser.logTail();
  Json report = Json::parse(origin.requestsFor("/report").at(0).body, nullptr, false);
  ASSERT_TRUE(report.is_object()) << origin.requestsFor("/report").at(0).body;
  browser.stop();

  // Chromium enforces the preflight here: the foreign server's answer without CORS headers stopped the POST.
  EXPECT_EQ(report.value("foreign", ""), "refused") << report.dump();
  const auto foreignSeen = foreign.requestsFor("/sink");
  ASSERT_FALSE(foreignSeen.empty());
  EXPECT_EQ(foreignSeen.at(0).method, "OPTIONS");
  EXPECT_EQ(foreignSeen.at(0).headers.get("Access-Control-Request-Method"), "POST");
  EXPECT_EQ(foreignSeen.at(0).headers.get("Origin"), fmt::format("http://127.0.0.1:{}", origin.port()));
  for (const auto& seen : foreignSeen) EXPECT_NE(seen.method, "POST") << "the browser sent the body anyway";

  // Every chunk reached the proxy, the first one holding the WebM header.
  EXPECT_TRUE(report["errors"].empty()) << report.dump();
  EXPECT_EQ(report.value("firstBytes", ""), "1a45dfa3") << report.dump();
  const int chunks = report.value("chunks", 0);
  EXPECT_GE(chunks, kRecordSeconds - 1) << report.dump();
  ASSERT_EQ(report["statuses"].size(), static_cast<std::size_t>(chunks)) << report.dump();
  std::int64_t sent = 0;
  for (const auto& s : report["sizes"]) sent += s.get<std::int64_t>();
  EXPECT_EQ(report["statuses"].get<std::vector<int>>(), std::vector<int>(chunks, 204)) << report.dump();

  // The counters, once the encoder has caught up with the last upload.
  Json stats;
  std::int64_t lastOutput = -1;
  int steady = 0;
  testing::eventually(30s, [&] {
    stats = f.send("captureStatus", id)["result"]["stats"];
    const std::int64_t output = stats.value("outputBytes", std::int64_t{0});
    steady = output == lastOutput ? steady + 1 : 0;
    lastOutput = output;
    return steady >= 15;
  });
  EXPECT_EQ(stats.value("uploadedBytes", std::int64_t{-1}), sent) << stats.dump();
  EXPECT_GT(sent, 50000) << report.dump();
  EXPECT_EQ(stats.value("readBytes", std::int64_t{-1}), sent) << "the encoder read the whole recording";
  EXPECT_GT(stats.value("outputBytes", std::int64_t{0}), 1000000) << stats.dump();
  EXPECT_TRUE(stats.value("outputReady", false)) << stats.dump();
  EXPECT_TRUE(stats.value("receiverConnected", false)) << stats.dump();
  EXPECT_EQ(stats.value("transcoderStarts", 0), 1) << stats.dump();
  EXPECT_EQ(stats.value("activeTranscoders", 0), 1) << stats.dump();
  EXPECT_EQ(stats.value("transcoderFailure", -1), 0) << stats.dump();
  EXPECT_FALSE(stats.contains("lastTranscoderError")) << stats.dump();

  // Stop ends the session, the renderer's stream and its FFmpeg.
  Json stopped = f.host->transport(f.tv(), "stop");
  EXPECT_TRUE(stopped.value("ok", false)) << stopped.dump();
  EXPECT_TRUE(reader.join(30s)) << "the stream did not end with the session";
  EXPECT_TRUE(testing::eventually(10s, [&] {
    return testing::childrenNamed(f.host->pid(), "ffmpeg").empty();
  })) << "an encoder outlived the session";
  EXPECT_FALSE(f.send("captureStatus", id)["result"].value("active", true));

  // What the renderer received: MPEG-TS with H.264 of the page's size and AAC, as long as the recording.
  EXPECT_EQ(reader.status(), 200);
  EXPECT_TRUE(reader.contentType().starts_with("video/")) << reader.contentType();
  ASSERT_GT(reader.size(), 1000000);
  EXPECT_EQ(reader.size(), static_cast<std::int64_t>(reader.body().size()));
  EXPECT_EQ(reader.body()[0], '\x47') << "an MPEG-TS packet starts with its sync byte";
  const std::string received = (fs::path(testing::scratchDir()) / "capture-received.ts").string();
  std::ofstream(received, std::ios::binary) << reader.body();
  const Probe p = probe(received);
  ASSERT_EQ(p.streams.size(), 2u) << p.text;
  Json video;
  Json audio;
  for (const auto& s : p.streams) (s.value("codec_type", "") == "video" ? video : audio) = s;
  EXPECT_EQ(video.value("codec_name", ""), "h264") << p.text;
  EXPECT_EQ(video.value("width", 0), kWidth) << p.text;
  EXPECT_EQ(video.value("height", 0), kHeight) << p.text;
  EXPECT_EQ(audio.value("codec_type", ""), "audio") << p.text;
  EXPECT_EQ(audio.value("codec_name", ""), "aac") << p.text;
  EXPECT_GE(p.duration, kRecordSeconds - 2) << p.text;
  EXPECT_LE(p.duration, kRecordSeconds + 2) << p.text;
  // The picture is the page's green canvas, the sound its oscillator (a full-scale sine: about -3 dB).
  const std::string colour = averageColour(received, kRecordSeconds / 2.0);
  ASSERT_EQ(colour.size(), 3u);
  // Chromium's colour conversion moves the exact values (about 31 194 55 here); the frame stays clearly
  // green.
  const int red = static_cast<unsigned char>(colour[0]);
  const int green = static_cast<unsigned char>(colour[1]);
  const int blue = static_cast<unsigned char>(colour[2]);
  EXPECT_TRUE(green > 120 && green - red > 80 && green - blue > 80) << red << " " << green << " " << blue;
  const double volume = meanVolume(received);
  EXPECT_LT(volume, -0.5);
  EXPECT_GT(volume, -12.0);
  EXPECT_EQ(testing::decodeErrors(received), "");

  // Nothing of the browser is left.
  EXPECT_TRUE(groupMembers(browser.stoppedGroup()).empty());
  EXPECT_FALSE(browser.leftovers());
}

}  // namespace
}  // namespace marrowlight
