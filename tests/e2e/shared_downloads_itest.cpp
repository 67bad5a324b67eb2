// The download list as several real host processes of one user share it (the browser starts one host per
// connection): nothing of one host's tasks is lost or taken over by another, no two hosts write one file, a
// host killed with SIGKILL leaves resumable work that a later host resumes to a file equal to its source, and
// everything that cannot be resumed is gone at the next start.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "cli/host_client.hpp"
#include "download/task.hpp"
#include "platform/files.hpp"
#include "support/download_fixture.hpp"
#include "support/ffmpeg_run.hpp"
#include "support/host_process.hpp"
#include "support/scoped_env.hpp"
#include "support/test_origin.hpp"
#include "support/test_paths.hpp"
#include "util/json.hpp"

namespace marrowlight {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Route;
using util::Json;

// A body of `size` bytes that differs from every other `seed`'s at almost every offset, so a file that mixes
// two sources never equals either.
std::string bodyOf(int seed, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed) * 131 + i / 4099) % 251);
  return out;
}

// One user's home, shared by the hosts a test starts: the same download folder and state file.
class SharedHome {
 public:
  explicit SharedHome(const std::string& name, bool withFFmpeg = true)
      : base_(fs::path(testing::scratchDir()) / name),
        home_("HOME", (base_ / "home").string()),
        appData_("LOCALAPPDATA", (base_ / "appdata").string()),
        port_("MARROWLIGHT_PORT", "0"),
        // Without FFmpeg on the search path the host finds none (its install folder here has none either).
        path_("PATH", withFFmpeg ? std::string(std::getenv("PATH") ? std::getenv("PATH") : "")
                                 : (base_ / "no-programs").string()) {
    fs::remove_all(base_);
    fs::create_directories(base_ / "home");
  }
  fs::path folder() const { return base_ / "home" / "Downloads" / "Marrowlight"; }
  fs::path stateFile() const { return base_ / "appdata" / "Marrowlight" / "downloads.json"; }
  const fs::path& base() const { return base_; }

  // The download folder's entries other than finished outputs: reservations, work folders, partial files.
  std::set<std::string> temporaries() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".") || name.ends_with(".part") || name.ends_with(".partial.mp4")) out.insert(name);
    }
    return out;
  }

 private:
  fs::path base_;
  testing::ScopedEnv home_, appData_, port_, path_;
};

class Host {
 public:
  Host() {
    auto c = cli::HostClient::start(testing::hostBinary());
    if (!c) {
      ADD_FAILURE() << c.error().text();
      return;
    }
    client_.emplace(std::move(*c));
  }
  ~Host() { stop(); }
  bool running() const { return client_.has_value(); }

  // The answer's "result", or {"error": ...} when it failed.
  Json call(const std::string& action, Json members = Json::object()) {
    if (!client_) return Json{{"error", "no host"}};
    members["requestId"] = "r";
    members["action"] = action;
    auto answer = client_->exchange(members.dump());
    if (!answer) return Json{{"error", answer.error().text()}};
    Json parsed = Json::parse(*answer, nullptr, false);
    lastAnswerBytes_ = answer->size();
    if (parsed.value("ok", false)) return parsed["result"];
    return Json{{"error", parsed.value("error", Json())}};
  }
  std::size_t lastAnswerBytes() const { return lastAnswerBytes_; }

  Json start(Json media, int threads = 4) {
    return call("downloadStart", {{"media", std::move(media)}, {"threads", threads}});
  }
  Json task(const std::string& id) { return call("downloadStatus", {{"taskId", id}}); }
  Json list() { return call("downloadList")["tasks"]; }

  // Every task of `ids` once ended (or as it is after `timeout`).
  std::map<std::string, Json> waitEnded(const std::vector<std::string>& ids, std::chrono::seconds timeout = 60s) {
    std::map<std::string, Json> out;
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      out.clear();
      bool active = false;
      for (const auto& id : ids) {
        out[id] = task(id);
        if (download::isActiveStatus(out[id].value("status", ""))) active = true;
      }
      if (!active || std::chrono::steady_clock::now() > until) return out;
      std::this_thread::sleep_for(50ms);
    }
  }

  void kill() {
    if (!client_) return;
    ::kill(static_cast<pid_t>(client_->pid()), SIGKILL);
    (void)client_->finish();
    client_.reset();
  }
  void stop() {
    if (client_) (void)client_->finish();
    client_.reset();
  }

 private:
  std::optional<cli::HostClient> client_;
  std::size_t lastAnswerBytes_ = 0;
};

Json progressive(const std::string& url, const std::string& title) {
  return {{"kind", "progressive"}, {"url", url}, {"title", title}};
}

// Polls the state file as fast as it can and counts reads that are not a whole task list.
class StateReader {
 public:
  explicit StateReader(fs::path file) : file_(std::move(file)), thread_([this] { loop(); }) {}
  ~StateReader() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int reads() const { return reads_; }
  int broken() const { return broken_; }

 private:
  void loop() {
    while (!done_) {
      std::ifstream in(file_, std::ios::binary);
      if (!in.is_open()) continue;
      std::string text((std::istreambuf_iterator<char>(in)), {});
      ++reads_;
      if (!download::decodeTaskList(text)) ++broken_;
    }
  }
  fs::path file_;
  std::atomic<bool> done_{false};
  std::atomic<int> reads_{0}, broken_{0};
  std::thread thread_;
};

// Two hosts start downloads of one title at once while a third comes and goes as a browser's one-shot
// connections do: every task of both stays listed, each in a file of its own equal to its source, a host that
// starts leaves the running tasks of the others alone, each host sees the others' progress, and a cancel
// asked of one host reaches the task another host runs.
TEST(SharedDownloads, ManyHostsOneList) {
  SharedHome home("shared-many");
  testing::TestOrigin origin;
  constexpr std::size_t kSize = 3'000'000;
  constexpr int kPerHost = 5;
  for (int i = 0; i < 2 * kPerHost; ++i) {
    origin.route("/v" + std::to_string(i) + ".mp4",
                 Route{.body = bodyOf(i, kSize), .ranges = true, .rateLimit = 600'000});
  }
  origin.route("/slow.mp4", Route{.body = bodyOf(99, kSize), .ranges = true, .rateLimit = 20'000});

  Host a, b;
  ASSERT_TRUE(a.running() && b.running());
  StateReader reader(home.stateFile());
  std::vector<std::string> ids[2];
  std::map<std::string, int> source;  // task ID -> body seed
  {
    std::mutex mu;
    auto startAll = [&](Host& h, int which) {
      for (int k = 0; k < kPerHost; ++k) {
        const int seed = which * kPerHost + k;
        Json t = h.start(progressive(origin.url("/v" + std::to_string(seed) + ".mp4"), "Same"));
        ASSERT_TRUE(t.contains("id")) << t.dump();
        std::lock_guard lock(mu);
        ids[which].push_back(t["id"]);
        source[t["id"]] = seed;
      }
    };
    std::jthread other([&] { startAll(b, 1); });
    startAll(a, 0);
  }
  Json slow = a.start(progressive(origin.url("/slow.mp4"), "Slow"), 1);
  ASSERT_TRUE(slow.contains("id")) << slow.dump();
  const std::string slowID = slow["id"];

  // Hosts that come and go meanwhile see every task and fail none of them.
  bool sawOthersProgress = false;
  for (int round = 0; round < 6; ++round) {
    Host c;
    Json listed = c.list();
    ASSERT_EQ(listed.size(), 2u * kPerHost + 1) << listed.dump();
    for (const Json& t : listed) EXPECT_NE(t["status"], "failed") << t.dump();
    for (const Json& t : b.list()) {
      if (t["id"] == ids[0][0] && t["downloadedBytes"].get<std::int64_t>() > 0) sawOthersProgress = true;
    }
    c.stop();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(sawOthersProgress) << "host B shows the bytes of host A's task as they arrive";

  // B cancels the task A runs: A sees the request in the file and ends it.
  Json canceling = b.call("downloadCancel", {{"taskId", slowID}});
  EXPECT_EQ(canceling.value("status", ""), "canceling") << canceling.dump();

  std::vector<std::string> all = ids[0];
  all.insert(all.end(), ids[1].begin(), ids[1].end());
  all.push_back(slowID);
  auto ended = a.waitEnded(all);
  std::set<std::string> paths;
  for (const auto& [id, t] : ended) {
    if (id == slowID) {
      EXPECT_EQ(t["status"], "canceled") << t.dump();
      continue;
    }
    ASSERT_EQ(t["status"], "completed") << t.dump();
    const std::string path = t["filePath"];
    paths.insert(path);
    EXPECT_TRUE(testing::readBinary(path) == bodyOf(source[id], kSize)) << path << " is not its own source";
  }
  EXPECT_EQ(paths.size(), 2u * kPerHost) << "every task saved under a name of its own";
  EXPECT_EQ(b.list().size(), 2u * kPerHost + 1);
  EXPECT_TRUE(home.temporaries().empty()) << *home.temporaries().begin();
  reader.stop();
  EXPECT_GT(reader.reads(), 0);
  EXPECT_EQ(reader.broken(), 0) << "of " << reader.reads() << " reads";
}


// The bytes the origin sent for `path` over every request so far.
std::uint64_t bytesServed(const testing::TestOrigin& origin, const std::string& path) {
  std::uint64_t n = 0;
  for (const auto& r : origin.requestsFor(path)) n += r.bodyBytesSent;
  return n;
}

// An HLS playlist of `count` segments of `size` bytes each, every one a body of its own, served slowly.
std::string serveSegments(testing::TestOrigin& origin, const std::string& prefix, int count, std::size_t size,
                          std::string* joined) {
  std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
  for (int i = 0; i < count; ++i) {
    const std::string path = fmt::format("{}/s{:03d}.ts", prefix, i);
    const std::string body = bodyOf(1000 + i, size);
    origin.route(path, Route{.body = body, .rateLimit = 400'000});
    playlist += "#EXTINF:2,\n" + path.substr(prefix.size() + 1) + "?token=abc\n";
    *joined += body;
  }
  playlist += "#EXT-X-ENDLIST\n";
  origin.route(prefix + "/index.m3u8", Route{.contentType = "application/vnd.apple.mpegurl", .body = playlist});
  return origin.url(prefix + "/index.m3u8");
}

// SIGKILL in the middle of a ranged, a sequential and an HLS save: a new host lists them as failed and
// resumable with what they fetched kept, resumes each to a file equal to its source, fetching again at most a
// tenth of it; a source whose validator changed is fetched again from the start.
TEST(SharedDownloads, ResumeAfterKillEqualsTheSource) {
  SharedHome home("shared-resume", false);
  testing::TestOrigin origin;
  constexpr std::size_t kBig = 24'000'000, kSeq = 6'000'000, kChanged = 4'000'000;
  const std::string big = bodyOf(1, kBig), seq = bodyOf(2, kSeq), changed = bodyOf(3, kChanged);
  origin.route("/big.mp4", Route{.body = big, .headers = {{"ETag", "\"v1\""}}, .ranges = true, .rateLimit = 500'000});
  origin.route("/seq.mp4", Route{.body = seq, .headers = {{"Last-Modified", "Sat, 01 Mar 2025 12:00:00 GMT"}},
                                 .ranges = true, .rateLimit = 1'500'000});
  origin.route("/changes.mp4", Route{.body = changed, .headers = {{"ETag", "\"old\""}}, .ranges = true,
                                     .rateLimit = 600'000});
  std::string joined;
  const std::string playlist = serveSegments(origin, "/hls", 40, 100'000, &joined);

  std::map<std::string, std::string> ids;  // name -> task ID
  {
    Host h;
    ids["big"] = h.start(progressive(origin.url("/big.mp4"), "Big"), 8)["id"];
    ids["seq"] = h.start(progressive(origin.url("/seq.mp4"), "Seq"), 1)["id"];
    ids["changes"] = h.start(progressive(origin.url("/changes.mp4"), "Changes"), 4)["id"];
    ids["hls"] = h.start(Json{{"kind", "hls"}, {"url", playlist}, {"title", "Show"}}, 4)["id"];
    std::this_thread::sleep_for(1500ms);
    for (const auto& [name, id] : ids) ASSERT_EQ(h.task(id)["status"], "downloading") << name;
    h.kill();
  }
  ASSERT_TRUE(origin.waitForNoOpenConnections(10s));
  const std::uint64_t bigBefore = bytesServed(origin, "/big.mp4");
  EXPECT_GT(bigBefore, kBig / 10);
  EXPECT_LT(bigBefore, kBig * 9 / 10) << "the kill came in the middle";
  // The source of one task changes meanwhile.
  origin.route("/changes.mp4", Route{.body = bodyOf(4, kChanged), .headers = {{"ETag", "\"new\""}},
                                     .ranges = true, .rateLimit = 2'000'000});

  Host h;
  Json listed = h.list();
  ASSERT_EQ(listed.size(), ids.size());
  for (const Json& t : listed) {
    EXPECT_EQ(t["status"], "failed") << t.dump();
    EXPECT_EQ(t.value("resumable", false), true) << t.dump();
  }
  // The killed host's registration is gone; the living host's is there.
  std::size_t registered = 0;
  for (const auto& e : fs::directory_iterator(home.stateFile().string() + ".hosts")) {
    registered += e.path().extension() == ".lock" ? 1 : 0;
  }
  EXPECT_EQ(registered, 1u);
  // What they fetched is there: the reservations and the work folders, nothing else.
  std::set<std::string> expected = {"Big.mp4.part", "Seq.mp4.part", "Changes.mp4.part", "Show.mp4.part"};
  for (const auto& [name, id] : ids) expected.insert(".marrowlight-" + id);
  EXPECT_EQ(home.temporaries(), expected);

  for (const auto& [name, id] : ids) {
    Json resumed = h.call("downloadResume", {{"taskId", id}});
    EXPECT_EQ(resumed.value("status", ""), "queued") << name << ": " << resumed.dump();
  }
  EXPECT_EQ(h.call("downloadResume", {{"taskId", ids["big"]}})["error"]["message"],
            "download task cannot be resumed") << "a running task is not resumed twice";
  std::vector<std::string> all;
  for (const auto& [name, id] : ids) all.push_back(id);
  auto ended = h.waitEnded(all, 90s);
  for (const auto& [name, id] : ids) ASSERT_EQ(ended[id]["status"], "completed") << name << ended[id].dump();
  EXPECT_TRUE(testing::readBinary(ended[ids["big"]]["filePath"].get<std::string>()) == big);
  EXPECT_TRUE(testing::readBinary(ended[ids["seq"]]["filePath"].get<std::string>()) == seq);
  EXPECT_TRUE(testing::readBinary(ended[ids["changes"]]["filePath"].get<std::string>()) == bodyOf(4, kChanged))
      << "a changed source is fetched again whole";
  EXPECT_EQ(ended[ids["hls"]]["fileName"], "Show.ts");
  EXPECT_TRUE(testing::readBinary(ended[ids["hls"]]["filePath"].get<std::string>()) == joined);
  EXPECT_EQ(ended[ids["big"]]["downloadedBytes"], kBig);
  EXPECT_EQ(ended[ids["hls"]]["completedSegments"], 40);
  // Fetched again: at most a tenth of each source.
  EXPECT_LE(bytesServed(origin, "/big.mp4"), kBig + kBig / 10);
  EXPECT_LE(bytesServed(origin, "/seq.mp4"), kSeq + kSeq / 10);
  std::uint64_t hlsBytes = 0;
  for (int i = 0; i < 40; ++i) hlsBytes += bytesServed(origin, fmt::format("/hls/s{:03d}.ts", i));
  EXPECT_LE(hlsBytes, joined.size() + joined.size() / 10);
  EXPECT_TRUE(home.temporaries().empty()) << *home.temporaries().begin();
}

// SIGKILL during every kind of save at once, then a new host: every task is listed, and nothing is left in
// the download folder but the work of the resumable ones.
TEST(SharedDownloads, KillDuringEveryKindLeavesOnlyResumableWork) {
  auto ffmpeg = testing::ffmpegPath();
  if (!ffmpeg) GTEST_SKIP() << "no FFmpeg";
  SharedHome home("shared-sweep");
  testing::TestOrigin origin;
  // A real video, long enough that burning subtitles in takes a while.
  const fs::path video = home.base() / "source.mp4";
  testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc=size=640x360:rate=30:duration=40", "-c:v", "libx264",
                      "-preset", "ultrafast", video.string()});
  origin.route("/video.mp4", Route{.body = testing::readBinary(video), .ranges = true});
  origin.route("/slow.mp4", Route{.body = bodyOf(5, 20'000'000), .ranges = true, .rateLimit = 500'000});
  for (int i = 0; i < 30; ++i) {
    origin.route(fmt::format("/seg{}.ts", i), Route{.body = bodyOf(i, 200'000), .rateLimit = 100'000});
  }
  origin.route("/range.m3u8", Route{.contentType = "application/vnd.apple.mpegurl",
                                    .body = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n#EXT-X-BYTERANGE:"
                                            "20000000@0\nslow.mp4\n#EXT-X-ENDLIST\n"});
  Json segments = Json::array();
  for (int i = 0; i < 30; ++i) segments.push_back({{"url", origin.url(fmt::format("/seg{}.ts", i))}});
  const Json subtitled = {{"kind", "progressive"},   {"url", origin.url("/video.mp4")}, {"title", "Burnt"},
                          {"subtitleMode", "original"}, {"subtitleText", "1\n00:00:00,000 --> 00:00:30,000\nhello\n"}};

  std::map<std::string, std::string> ids;
  {
    Host h;
    ids["ranged"] = h.start(progressive(origin.url("/slow.mp4"), "Ranged"), 8)["id"];
    ids["split"] = h.start(Json{{"kind", "split"}, {"title", "Split"},
                                {"video", {{"url", origin.url("/slow.mp4")}}},
                                {"audio", {{"url", origin.url("/slow.mp4")}}}})["id"];
    ids["segments"] = h.start(Json{{"kind", "segments"}, {"title", "Parts"}, {"segments", segments}})["id"];
    ids["hls-ffmpeg"] = h.start(Json{{"kind", "hls"}, {"url", origin.url("/range.m3u8")}, {"title", "Ranges"}})["id"];
    ids["burn-in"] = h.start(subtitled)["id"];
    Json recording = h.call("downloadCaptureStart",
                            {{"media", {{"kind", "capture"}, {"captureTarget", "video"}, {"title", "Tab"}}}});
    ids["recording"] = recording["id"];
    ASSERT_TRUE(h.call("downloadCaptureAppend", {{"taskId", ids["recording"]}, {"data", "Zm9vYmFy"}})
                    .contains("id"));
    for (const auto& [name, id] : ids) ASSERT_FALSE(id.empty()) << name;
    // Killed once the subtitles are being burnt in, with the others still fetching.
    ASSERT_TRUE(testing::eventually(60s, [&] { return h.task(ids["burn-in"])["status"] == "merging"; }));
    std::this_thread::sleep_for(500ms);
    for (const auto& [name, id] : ids) ASSERT_TRUE(download::isActiveStatus(h.task(id).value("status", ""))) << name;
    h.kill();
  }
  EXPECT_FALSE(home.temporaries().empty());

  Host h;
  Json listed = h.list();
  ASSERT_EQ(listed.size(), ids.size());
  std::set<std::string> resumable;
  for (const Json& t : listed) {
    EXPECT_EQ(t["status"], "failed") << t.dump();
    if (t.value("resumable", false)) resumable.insert(t["id"]);
  }
  EXPECT_EQ(resumable, (std::set<std::string>{ids["ranged"], ids["burn-in"]}));
  EXPECT_EQ(home.temporaries(), (std::set<std::string>{"Ranged.mp4.part", "Burnt.mp4.part",
                                                       ".marrowlight-" + ids["ranged"],
                                                       ".marrowlight-" + ids["burn-in"]}));
  // Removing a resumable task takes its temporaries with it.
  EXPECT_EQ(h.call("downloadRemove", {{"taskId", ids["ranged"]}})["removed"], true);
  EXPECT_EQ(home.temporaries(), (std::set<std::string>{"Burnt.mp4.part", ".marrowlight-" + ids["burn-in"]}));
  // The burn-in goes on from its whole file: only the subtitles are drawn again.
  origin.clearRequests();
  ASSERT_EQ(h.call("downloadResume", {{"taskId", ids["burn-in"]}}).value("status", ""), "queued");
  Json burnt = h.waitEnded({ids["burn-in"]}, 120s)[ids["burn-in"]];
  EXPECT_EQ(burnt["status"], "completed") << burnt.dump();
  EXPECT_LE(bytesServed(origin, "/video.mp4"), 1u) << "only the probe of its size and validators";
  EXPECT_EQ(testing::probeStreams(burnt["filePath"]), "video\n");
  EXPECT_TRUE(home.temporaries().empty());
}

// A host that keeps the list's lock (stopped in a terminal in the middle of a write, say) delays the others'
// writes, never their downloads or their answers.
TEST(SharedDownloads, AHostKeepingTheLockDelaysOnlyWrites) {
  SharedHome home("shared-lock-held");
  testing::TestOrigin origin;
  origin.route("/clip.mp4", Route{.body = bodyOf(7, 4'000'000), .ranges = true, .rateLimit = 1'000'000});
  Host h;
  const std::string id = h.start(progressive(origin.url("/clip.mp4"), "Clip"), 1)["id"];
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(testing::eventually(10s, [&] { return h.task(id).value("downloadedBytes", 0) > 0; }));
  auto held = platform::FileLock::acquire(home.stateFile().string() + ".lock", std::chrono::seconds(5));
  ASSERT_TRUE(held) << held.error().text();
  const auto before = h.task(id).value("downloadedBytes", std::int64_t{0});
  std::this_thread::sleep_for(2500ms);  // the host's flusher waits for the lock meanwhile
  const auto start = std::chrono::steady_clock::now();
  const auto during = h.task(id).value("downloadedBytes", std::int64_t{0});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "an answer does not wait for the lock";
  EXPECT_GT(during, before + 1'000'000) << "the transfer went on";
  held->release();
  EXPECT_EQ(h.waitEnded({id})[id]["status"], "completed");
}

// A host killed while another one idles: the idle host's list shows the task as interrupted, and so does
// every host started later.
TEST(SharedDownloads, AKilledHostsTaskEndsForEveryHost) {
  SharedHome home("shared-killed-owner", false);
  testing::TestOrigin origin;
  origin.route("/clip.mp4", Route{.body = bodyOf(8, 4'000'000), .ranges = true, .rateLimit = 500'000});
  Host idle;
  ASSERT_TRUE(idle.list().empty());
  std::string id;
  {
    Host owner;
    id = owner.start(progressive(origin.url("/clip.mp4"), "Clip"), 1)["id"];
    ASSERT_TRUE(testing::eventually(10s, [&] { return owner.task(id).value("downloadedBytes", 0) > 0; }));
    owner.kill();
  }
  // Asked twice: the first answer may still be the file's, the host marks the task in a round.
  ASSERT_TRUE(testing::eventually(5s, [&] { return idle.task(id).value("status", "") == "failed"; }))
      << idle.task(id).dump();
  EXPECT_EQ(idle.task(id).value("resumable", false), true);
  Host later;
  EXPECT_EQ(later.task(id).value("status", ""), "failed");
  ASSERT_EQ(later.call("downloadResume", {{"taskId", id}}).value("status", ""), "queued");
  auto ended = later.waitEnded({id});
  EXPECT_EQ(ended[id]["status"], "completed");
  EXPECT_TRUE(testing::readBinary(ended[id]["filePath"].get<std::string>()) == bodyOf(8, 4'000'000));
}

// Writes `count` ended tasks straight into the state file.
void writeTasks(const fs::path& stateFile, int count, const std::string& title) {
  std::vector<download::Task> tasks;
  for (int i = 0; i < count; ++i) {
    download::Task t;
    t.ID = fmt::format("task{:020d}", i);
    t.Title = title;
    t.Kind = "progressive";
    t.Status = "completed";
    t.FilePath = "/videos/" + title + std::to_string(i) + ".mp4";
    t.FileName = title + std::to_string(i) + ".mp4";
    t.Progress = 100;
    t.Threads = 8;
    t.CreatedAt = t.UpdatedAt = "2025-03-01T12:15:07Z";
    tasks.push_back(std::move(t));
  }
  fs::create_directories(stateFile.parent_path());
  std::ofstream(stateFile, std::ios::binary) << download::encodeTaskList(tasks);
}

// No answer outgrows the browser's 1 MiB: a huge page title is cut, and a list of 5,000 tasks answers the
// newest that fit with a flag; the host stays up.
TEST(SharedDownloads, AnswersStayWithinTheMessageLimit) {
  SharedHome home("shared-limit");
  testing::TestOrigin origin;
  origin.route("/clip.mp4", Route{.body = bodyOf(1, 1000)});
  writeTasks(home.stateFile(), 5000, "An ordinary video title of some length, as sites give them");
  Host h;
  Json listed = h.call("downloadList");
  ASSERT_TRUE(listed.contains("tasks")) << listed.dump().substr(0, 300);
  EXPECT_LE(h.lastAnswerBytes(), 1024u * 1024u);
  EXPECT_EQ(listed["truncated"], true);
  EXPECT_EQ(listed["total"], 5000);
  EXPECT_GT(listed["tasks"].size(), 1000u);
  EXPECT_EQ(listed["tasks"][0]["id"], "task00000000000000000000") << "the newest first";

  const std::string title(1'100'000, 'T');
  Json started = h.start(progressive(origin.url("/clip.mp4"), title));
  ASSERT_TRUE(started.contains("id")) << started.dump().substr(0, 300);
  EXPECT_LE(started["title"].get<std::string>().size(), download::kMaxTitleBytes);
  EXPECT_EQ(h.waitEnded({started["id"]})[started["id"]]["status"], "completed");
  Json again = h.call("downloadList");
  ASSERT_TRUE(again.contains("tasks"));
  EXPECT_EQ(again["tasks"][0]["id"], started["id"]);
  EXPECT_LE(h.lastAnswerBytes(), 1024u * 1024u);
  EXPECT_EQ(h.call("ping").value("version", ""), MARROWLIGHT_VERSION);
}

}  // namespace
}  // namespace marrowlight
