// The download actions through the real host process and framed requests: start, status, list, cancel,
// remove, and a host killed in the middle of a download.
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
#include "util/json.hpp"

namespace marrowlight {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::Json;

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
    fs::remove_all(home.parent_path());
    fs::create_directories(home);
    start();
  }
  void start() {
    auto c = cli::HostClient::start(testing::hostBinary());
    if (c) client.emplace(std::move(*c));
  }
  // The answer's JSON ("result" or "error").
  Json call(const std::string& action, Json members = Json::object()) {
    members["requestId"] = "r";
    members["action"] = action;
    auto answer = client->exchange(members.dump());
    if (!answer) return Json{{"transport", answer.error().text()}};
    return Json::parse(*answer);
  }
  fs::path folder() const { return home / "Downloads" / "Marrowlight"; }
  fs::path stateFile() const { return appData / "Marrowlight" / "downloads.json"; }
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
  EXPECT_EQ(h.call("downloadRemove", {{"taskId", "nope"}})["result"], Json::parse(R"({"removed":true})"));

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
  ASSERT_EQ(::kill(static_cast<pid_t>(h.client->pid()), SIGKILL), 0);
  (void)h.client->finish();
  std::ifstream state(h.stateFile());
  std::string text((std::istreambuf_iterator<char>(state)), {});
  auto tasks = download::decodeTaskList(text);
  ASSERT_TRUE(tasks) << text;
  EXPECT_EQ(tasks->size(), 3u);

  h.start();
  Json list = h.call("downloadList")["result"]["tasks"];
  ASSERT_EQ(list.size(), 3u);
  for (const Json& task : list) {
    EXPECT_EQ(task["status"], "failed");
    EXPECT_EQ(task["error"], "下载在 Marrowlight 上次退出时中断，请重新开始");
  }
  EXPECT_EQ(list[0]["id"], ids[2]) << "newest first";
  (void)h.client->finish();
}

}  // namespace
}  // namespace marrowlight
