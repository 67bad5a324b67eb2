// The download actions through the real host process and framed requests: start, status, list, cancel,
// remove, a host killed in the middle of a download, and recordings sent chunk by chunk in Base64.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cli/host_client.hpp"
#include "download/task.hpp"
#include "support/scoped_env.hpp"
#include "support/test_origin.hpp"
#include "support/test_paths.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace marrowlight {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::Json;

// Drives a host child process with JSON requests and compares its answers with what lands on disk.
// Host points HOME and LOCALAPPDATA at a scratch folder before it starts the child, so the
// downloads folder and the state file belong to one test. Requests go through call one at a time,
// and waitEnded polls until a download has ended. A test must check client before its first call,
// since a failed first start leaves it empty. The environment guards are declared before client
// and so outlive it, and a later start finds the same folders.
struct Host {
  fs::path home;
  fs::path appData;
  testing::ScopedEnv homeEnv;
  testing::ScopedEnv appDataEnv;
  std::optional<cli::HostClient> client;

  explicit Host(const std::string& name)
      : home(fs::path(testing::scratchDir()) / name / "home"),
        appData(fs::path(testing::scratchDir()) / name / "appdata"),
        homeEnv("HOME", home.string()),
        appDataEnv("LOCALAPPDATA", appData.string()) {
    // The parent folder holds appdata as well as home, so this also drops a downloads.json from an
    // earlier run, which would break the check for an empty task list.
    fs::remove_all(home.parent_path());
    fs::create_directories(home);
    start();
  }
  void start() {
    // On a restart emplace replaces the earlier client; if the start fails, client stays as it
    // was.
    auto c = cli::HostClient::start(testing::hostBinary());
    if (c) client.emplace(std::move(*c));
  }
  // The answer's JSON ("result" or "error").
  Json call(const std::string& action, Json members = Json::object()) {
    members["requestId"] = "r";
    members["action"] = action;
    auto answer = client->exchange(members.dump());
    // A transport failure becomes an object without "result" or "error", so a contains("result")
    // check fails and its dump shows the reason.
    if (!answer) return Json{{"transport", answer.error().text()}};
    return Json::parse(*answer);
  }
  fs::path folder() const { return home / "Downloads" / "Marrowlight"; }
  fs::path stateFile() const { return appData / "Marrowlight" / "downloads.json"; }
  // Asks for the status up to 3000 times with 10 ms between, so it gives up after at least 30
  // seconds. It then returns the last task still active, which is why the caller checks the status
  // itself.
  Json waitEnded(const std::string& id) {
    Json task;
    for (int i = 0; i < 3000; ++i) {
      task = call("downloadStatus", {{"taskId", id}})["result"];
      if (!download::isActiveStatus(task.value("status", ""))) break;
      std::this_thread::sleep_for(10ms);
    }
    return task;
  }
};

Json progressive(const std::string& url, const std::string& title) {
  return {{"kind", "progressive"}, {"url", url}, {"title", title}};
}

TEST(DownloadHost, StartStatusListRemove) {
  testing::TestOrigin origin;
  origin.route("/clip.mp4", testing::Route{.generatedSize = 3'000'000, .ranges = true});
  Host h("dl-host");
  ASSERT_TRUE(h.client);
  EXPECT_EQ(h.call("downloadList")["result"], Json::parse(R"({"tasks":[]})"));
  EXPECT_EQ(h.call("downloadStatus", {{"taskId", "nope"}})["error"]["code"], "DOWNLOAD_NOT_FOUND");
  Json cancel = h.call("downloadCancel", {{"taskId", "nope"}})["error"];
  EXPECT_EQ(cancel["code"], "NATIVE_ERROR");
  EXPECT_EQ(cancel["message"], "download task not found");
  // Removing an unknown id succeeds, unlike asking for its status or cancelling it.
  EXPECT_EQ(h.call("downloadRemove", {{"taskId", "nope"}})["result"], Json::parse(R"({"removed":true})"));

  // Zero threads leaves the choice to the host, which answers with 8. The answer comes while the
  // task is still queued, so the file can be checked only after waitEnded.
  Json started =
      h.call("downloadStart", {{"media", progressive(origin.url("/clip.mp4"), "Clip")}, {"threads", 0}});
  ASSERT_TRUE(started.contains("result")) << started.dump();
  EXPECT_EQ(started["result"]["status"], "queued");
  EXPECT_EQ(started["result"]["threads"], 8);
  const std::string id = started["result"]["id"];
  Json done = h.waitEnded(id);
  ASSERT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["filePath"], (h.folder() / "Clip.mp4").string());
  EXPECT_EQ(fs::file_size(h.folder() / "Clip.mp4"), 3'000'000u);
  EXPECT_EQ(h.call("downloadList")["result"]["tasks"][0]["id"], id);
  // Read while the host is still running, so the list must reach the disk without waiting for the
  // host to exit. The space after the colon in the pattern matches indented JSON, not the compact
  // form of dump().
  std::ifstream state(h.stateFile());
  std::string text((std::istreambuf_iterator<char>(state)), {});
  EXPECT_NE(text.find("\"id\": \"" + id + "\""), std::string::npos) << text;

  EXPECT_EQ(h.call("downloadRemove", {{"taskId", id}})["result"]["removed"], true);
  EXPECT_EQ(h.call("downloadList")["result"]["tasks"].size(), 0u);
  EXPECT_TRUE(fs::exists(h.folder() / "Clip.mp4")) << "removing a task keeps its file";
}

// A host killed while downloading: the state file is whole, and after a restart the task reads "failed".
TEST(DownloadHost, KilledHostLeavesAWholeStateFile) {
  testing::TestOrigin origin;
  // The body is large and its rate limited so that the downloads are still under way when the host
  // is killed.
  origin.route("/slow.mp4",
               testing::Route{.generatedSize = 100'000'000, .ranges = true, .rateLimit = 2'000'000});
  Host h("dl-kill");
  ASSERT_TRUE(h.client);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    Json started =
        h.call("downloadStart", {{"media", progressive(origin.url("/slow.mp4"), "Slow")}, {"threads", 4}});
    ASSERT_TRUE(started.contains("result")) << started.dump();
    ids.push_back(started["result"]["id"]);
  }
  std::this_thread::sleep_for(500ms);
  // SIGKILL cannot be handled, so the host gets no chance to save or tidy up; the file holds
  // whatever was written before.
  ASSERT_EQ(::kill(static_cast<pid_t>(h.client->pid()), SIGKILL), 0);
  (void)h.client->finish();
  // Read before the restart, so this is the file as the killed host left it. A half-written list
  // would fail to decode.
  std::ifstream state(h.stateFile());
  std::string text((std::istreambuf_iterator<char>(state)), {});
  auto tasks = download::decodeTaskList(text);
  ASSERT_TRUE(tasks) << text;
  EXPECT_EQ(tasks->size(), 3u);

  // The environment still points at the same folders, so the new host loads the list of the killed
  // one.
  h.start();
  Json list = h.call("downloadList")["result"]["tasks"];
  ASSERT_EQ(list.size(), 3u);
  for (const Json& task : list) {
    EXPECT_EQ(task["status"], "failed");
    EXPECT_EQ(task["error"], "下载在 Marrowlight 上次退出时中断，请重新开始");
  }
  // The ids were pushed in starting order, so ids[2] is the last one started and must be listed
  // first.
  EXPECT_EQ(list[0]["id"], ids[2]) << "newest first";
  (void)h.client->finish();
}

Json recording(const std::string& title) {
  return {{"kind", "capture"}, {"captureTarget", "video"}, {"title", title}};
}

TEST(DownloadHost, RecordingInBase64Chunks) {
  Host h("dl-capture");
  ASSERT_TRUE(h.client);
  // Progressive media is refused here, while the capture media below is accepted.
  Json refused = h.call("downloadCaptureStart", {{"media", progressive("http://127.0.0.1:9/x.mp4", "x")}});
  EXPECT_EQ(refused["error"]["code"], "NATIVE_ERROR");
  EXPECT_EQ(refused["error"]["message"], "this browser media cannot be uploaded");

  // A recording skips the queue: the first answer already reads "recording" and names the final
  // path.
  Json started = h.call("downloadCaptureStart", {{"media", recording("Tab")}})["result"];
  ASSERT_EQ(started["status"], "recording") << started.dump();
  EXPECT_EQ(started["kind"], "capture-recording");
  EXPECT_EQ(started["threads"], 1);
  EXPECT_EQ(started["filePath"], (h.folder() / "Tab.webm").string());
  const std::string id = started["id"];

  // 12 MiB of Base64 passes the host and decodes to 9 MiB, which the manager refuses; one character more is
  // refused before decoding (it is not even valid Base64).
  const std::string limit = util::base64Encode(std::string(9 * 1024 * 1024, 'z'));
  // 9 MiB is 9,437,184 bytes, or 3,145,728 groups of three; at four characters a group that gives
  // 12,582,912 with no padding.
  ASSERT_EQ(limit.size(), 12'582'912u);
  const Json none = Json();
  struct Case {
    const char* name;
    Json data;  // null: no "data" member
    std::string code;
    std::string message;
    // The total after the case, not the size of its chunk. The cases share one task, so their
    // order matters: "foo" makes 3, "barbaz" adds 6 to make 9, and each refusal after that leaves
    // 9.
    std::int64_t bytesAfter;
  } cases[] = {
      {"no data", none, "", "", 0},
      {"empty", "", "", "", 0},
      {"plain", "Zm9v", "", "", 3},
      {"line breaks skipped", "YmFy\r\nYmF6\n", "", "", 9},
      {"missing padding", "YWJ", "INVALID_CAPTURE_CHUNK", "录制数据无效", 9},
      {"URL-safe alphabet", "-_8=", "INVALID_CAPTURE_CHUNK", "录制数据无效", 9},
      {"at the text limit", limit, "NATIVE_ERROR", "capture chunk is too large", 9},
      {"above the text limit", limit + "A", "CAPTURE_CHUNK_TOO_LARGE", "录制数据块过大", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json request = {{"taskId", id}};
    // Leaving the member out differs from sending an empty string; both are accepted and add
    // nothing.
    if (!c.data.is_null()) request["data"] = c.data;
    Json answer = h.call("downloadCaptureAppend", request);
    if (c.code.empty()) {
      ASSERT_TRUE(answer.contains("result")) << answer.dump();
      EXPECT_EQ(answer["result"]["status"], "recording");
      EXPECT_EQ(answer["result"]["downloadedBytes"], c.bytesAfter);
    } else {
      EXPECT_EQ(answer["error"]["code"], c.code);
      EXPECT_EQ(answer["error"]["message"], c.message);
      // The error answer carries no task, so the count is asked for separately. It shows that a
      // refused chunk added nothing and that the task can still be queried.
      EXPECT_EQ(h.call("downloadStatus", {{"taskId", id}})["result"]["downloadedBytes"], c.bytesAfter);
    }
  }

  Json finished = h.call("downloadCaptureFinish", {{"taskId", id}})["result"];
  EXPECT_EQ(finished["status"], "completed") << finished.dump();
  std::ifstream saved(h.folder() / "Tab.webm", std::ios::binary);
  // The accepted chunks joined in order, with nothing from the refused ones.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(saved)), {}), "foobarbaz");
  Json late = h.call("downloadCaptureAppend", {{"taskId", id}, {"data", "Zm9v"}})["error"];
  EXPECT_EQ(late["code"], "NATIVE_ERROR");
  EXPECT_EQ(late["message"], "capture download is not active");
  // Finishing again is harmless and gives the same answer, whereas appending to the ended
  // recording is an error.
  EXPECT_EQ(h.call("downloadCaptureFinish", {{"taskId", id}})["result"], finished);

  // Cancelled through the ordinary action: ended at once, nothing left.
  const std::string other = h.call("downloadCaptureStart", {{"media", recording("Other")}})["result"]["id"];
  ASSERT_TRUE(h.call("downloadCaptureAppend", {{"taskId", other}, {"data", "Zm9v"}}).contains("result"));
  // The cancel answer itself already reads "canceled", so the files can be checked without
  // polling.
  EXPECT_EQ(h.call("downloadCancel", {{"taskId", other}})["result"]["status"], "canceled");
  EXPECT_FALSE(fs::exists(h.folder() / "Other.webm.part"));
  EXPECT_FALSE(fs::exists(h.folder() / "Other.webm"));
  // An id that was never issued gets an error, unlike the second finish of a known recording
  // above.
  Json unknown = h.call("downloadCaptureFinish", {{"taskId", "nope"}})["error"];
  EXPECT_EQ(unknown["message"], "capture download is not active");
  (void)h.client->finish();
}

}  // namespace
}  // namespace marrowlight
