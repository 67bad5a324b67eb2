// A real host meeting broken or hostile files where it keeps its list and its downloads: a folder, a FIFO, a
// huge file or an unreadable entry at the state file's path, a state file that is a link, links planted at
// the names of its temporary files, and a playlist that names a local file.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "cli/host_client.hpp"
#include "download/task.hpp"
#include "support/ffmpeg_run.hpp"
#include "support/host_process.hpp"
#include "support/run_program.hpp"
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

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Framed requests for the host's standard input.
std::string frames(const std::vector<Json>& requests) {
  std::string out;
  int n = 0;
  for (Json r : requests) {
    r["requestId"] = std::to_string(++n);
    const std::string body = r.dump();
    const auto size = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) out += static_cast<char>((size >> (8 * i)) & 0xff);
    out += body;
  }
  return out;
}

// The answers in the host's framed output, in order.
std::vector<Json> answers(const std::string& out) {
  std::vector<Json> list;
  for (std::size_t at = 0; at + 4 <= out.size();) {
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size |= static_cast<std::uint32_t>(static_cast<unsigned char>(out[at + i])) << (8 * i);
    list.push_back(Json::parse(out.substr(at + 4, size), nullptr, false));
    at += 4 + size;
  }
  return list;
}

struct Home {
  fs::path base;
  testing::ScopedEnv home, appData;
  explicit Home(const std::string& name)
      : base(fs::path(testing::scratchDir()) / name),
        home("HOME", (base / "home").string()),
        appData("LOCALAPPDATA", (base / "appdata").string()) {
    fs::remove_all(base);
    fs::create_directories(base / "home");
    fs::create_directories(stateFile().parent_path());
  }
  fs::path stateFile() const { return base / "appdata" / "Marrowlight" / "downloads.json"; }
  fs::path folder() const { return base / "home" / "Downloads" / "Marrowlight"; }
  // What was set aside beside the state file.
  std::vector<fs::path> setAside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(stateFile().parent_path())) {
      if (e.path().filename().string().starts_with("downloads.json.unreadable-")) out.push_back(e.path());
    }
    return out;
  }
};

Json recordingStart(const std::string& title) {
  return {{"action", "downloadCaptureStart"},
          {"media", {{"kind", "capture"}, {"captureTarget", "video"}, {"title", title}}}};
}

// Whatever stands at the state file's path, the host answers, keeps what it can read, sets the rest aside
// (renamed, never deleted) with a line on stderr, and starts a new list.
TEST(HostileStateFile, NeverEndsOrHangsTheHostAndLosesNothing) {
  download::Task readable;
  readable.ID = "readable000000000000000a";
  readable.Title = "Kept";
  readable.Status = "completed";
  const std::string mixed = "[" + download::toFileJson(readable).dump() + R"(,{"id":"x","progress":"high"}])";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::size_t kept;       // readable tasks listed
    bool copiedAside;       // partly readable: the file stays in use and a copy is set aside
  } cases[] = {
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, 0, false},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 0, false},
      {"1 GB", [](const fs::path& p) {
         std::ofstream(p) << "[";
         fs::resize_file(p, 1ull << 30);
       }, 0, false},
      {"not a list", [](const fs::path& p) { std::ofstream(p) << "{\"id\":\"x\"}"; }, 0, false},
      {"one broken entry", [&](const fs::path& p) { std::ofstream(p) << mixed; }, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home(fmt::format("hostile-state-{}", &c - cases));
    c.plant(home.stateFile());
    auto ran = testing::runProgram(testing::hostBinary(), {"--native-host"},
                                   frames({{{"action", "downloadList"}}, recordingStart("Tab")}), 30s);
    auto got = answers(ran.out);
    ASSERT_EQ(got.size(), 2u) << ran.err;
    EXPECT_EQ(got[0]["result"]["tasks"].size(), c.kept) << got[0].dump();
    EXPECT_EQ(got[1]["result"]["status"], "recording") << got[1].dump();
    EXPECT_NE(ran.err.find("[Marrowlight] the download list " + home.stateFile().string()), std::string::npos)
        << ran.err;
    const auto aside = home.setAside();
    ASSERT_EQ(aside.size(), 1u);
    if (c.copiedAside) {
      EXPECT_EQ(readAll(aside[0]), mixed);
    }
    if (std::string(c.name) == "a folder") {
      EXPECT_TRUE(fs::exists(aside[0] / "inside"));
    }
    if (std::string(c.name) == "1 GB") {
      EXPECT_EQ(fs::file_size(aside[0]), 1ull << 30);
    }
    // The new list is a regular file with the new task (and the readable old ones).
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home.stateFile())));
    auto tasks = download::decodeTaskList(readAll(home.stateFile()));
    ASSERT_TRUE(tasks);
    EXPECT_EQ(tasks->size(), c.kept + 1);
  }
}

// A state file that is a link (kept in a dotfiles folder, say) is updated where it points; the link stays.
TEST(HostileStateFile, ALinkedStateFileIsUpdatedAtItsTarget) {
  Home home("hostile-state-link");
  const fs::path target = home.base / "dotfiles" / "downloads.json";
  fs::create_directories(target.parent_path());
  std::ofstream(target) << "[]";
  fs::create_symlink(target, home.stateFile());
  auto ran = testing::runProgram(testing::hostBinary(), {"--native-host"}, frames({recordingStart("Tab")}), 30s);
  ASSERT_EQ(answers(ran.out).size(), 1u) << ran.err;
  EXPECT_TRUE(fs::is_symlink(home.stateFile()));
  auto tasks = download::decodeTaskList(readAll(target));
  ASSERT_TRUE(tasks);
  EXPECT_EQ(tasks->size(), 1u);
}

// Links planted where the host writes its temporary files point at victims: none is written through, none
// is followed to create a file elsewhere, and the saves still end in files of their own.
TEST(HostileFiles, PlantedLinksAreNeverWrittenThrough) {
  auto ffmpeg = testing::ffmpegPath();
  if (!ffmpeg) GTEST_SKIP() << "no FFmpeg";
  Home home("hostile-links");
  testing::ScopedEnv port("MARROWLIGHT_PORT", "0");
  testing::TestOrigin origin;
  const fs::path video = home.base / "source.mp4";
  testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-c:v", "libx264",
                      video.string()});
  origin.route("/video.mp4", Route{.body = readAll(video), .ranges = true});
  origin.route("/plain.mp4", Route{.body = std::string(500'000, 'p'), .ranges = true});
  origin.route("/range.m3u8", Route{.contentType = "application/vnd.apple.mpegurl",
                                    .body = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n#EXT-X-BYTERANGE:" +
                                            std::to_string(fs::file_size(video)) + "@0\nvideo.mp4\n#EXT-X-ENDLIST\n"});

  // The host is started (its sweep of leftovers, which would take the links away, done) before the links
  // are planted; it keeps reading while the downloads run.
  auto c = cli::HostClient::start(testing::hostBinary());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->exchange(R"({"requestId":"0","action":"downloadList"})"));
  std::map<std::string, fs::path> victims;
  auto plant = [&](const std::string& name) {
    const fs::path victim = home.base / ("victim-" + std::to_string(victims.size()));
    std::ofstream(victim) << "keep me";
    victims[name] = victim;
    fs::create_symlink(victim, name.starts_with("/") ? fs::path(name) : home.folder() / name);
  };
  fs::create_directories(home.folder());
  plant("Plain.mp4.part");
  plant("Burnt.mp4.partial.mp4");
  plant("Ranges.mp4.partial.mp4");
  plant(home.stateFile().string() + ".new");
  const fs::path outside = home.base / "outside.bin";
  fs::create_symlink(outside, home.folder() / "Dangling.mp4.part");

  auto media = [&](const std::string& url, const std::string& title) {
    return Json{{"kind", "progressive"}, {"url", url}, {"title", title}};
  };
  Json burnt = media(origin.url("/video.mp4"), "Burnt");
  burnt["subtitleMode"] = "original";
  burnt["subtitleText"] = "1\n00:00:00,000 --> 00:00:01,000\nhi\n";
  std::vector<Json> requests = {
      {{"action", "downloadStart"}, {"media", media(origin.url("/plain.mp4"), "Plain")}},
      {{"action", "downloadStart"}, {"media", media(origin.url("/plain.mp4"), "Dangling")}},
      {{"action", "downloadStart"}, {"media", burnt}},
      {{"action", "downloadStart"},
       {"media", {{"kind", "hls"}, {"url", origin.url("/range.m3u8")}, {"title", "Ranges"}}}},
  };
  std::vector<std::string> ids;
  for (Json r : requests) {
    r["requestId"] = "s";
    Json answer = Json::parse(c->exchange(r.dump()).value_or("{}"), nullptr, false);
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    ids.push_back(answer["result"]["id"]);
  }
  Json list;
  ASSERT_TRUE(testing::eventually(60s, [&] {
    list = Json::parse(c->exchange(R"({"requestId":"l","action":"downloadList"})").value_or("{}"))["result"]["tasks"];
    for (const Json& t : list) {
      if (download::isActiveStatus(t.value("status", ""))) return false;
    }
    return true;
  }));
  (void)c->finish();
  std::map<std::string, Json> byTitle;
  for (const Json& t : list) byTitle[t["title"]] = t;
  for (const auto& [title, t] : byTitle) EXPECT_EQ(t["status"], "completed") << t.dump();
  EXPECT_EQ(byTitle["Plain"]["fileName"], "Plain (2).mp4") << "a name whose reservation is taken is passed over";
  EXPECT_EQ(byTitle["Dangling"]["fileName"], "Dangling (2).mp4");
  EXPECT_EQ(fs::file_size(byTitle["Plain"]["filePath"].get<std::string>()), 500'000u);
  for (const auto& [name, victim] : victims) {
    EXPECT_EQ(readAll(victim), "keep me") << name;
    EXPECT_TRUE(fs::is_symlink(name.starts_with("/") ? fs::path(name) : home.folder() / name)) << name;
  }
  EXPECT_FALSE(fs::exists(outside)) << "a dangling link is not followed to create its target";
}

// A byte-range playlist (saved through FFmpeg) that names a local file: FFmpeg may open only network
// protocols, so nothing of the file reaches the download.
TEST(HostileFiles, APlaylistCannotCopyALocalFile) {
  auto ffmpeg = testing::ffmpegPath();
  if (!ffmpeg) GTEST_SKIP() << "no FFmpeg";
  Home home("hostile-file-url");
  testing::ScopedEnv port("MARROWLIGHT_PORT", "0");
  const fs::path secret = home.base / "secret.ts";
  testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-c:v", "libx264",
                      "-f", "mpegts", secret.string()});
  testing::TestOrigin origin;
  origin.route("/local.m3u8", Route{.contentType = "application/vnd.apple.mpegurl",
                                    .body = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n#EXT-X-BYTERANGE:" +
                                            std::to_string(fs::file_size(secret)) + "@0\nfile://" +
                                            secret.string() + "\n#EXT-X-ENDLIST\n"});
  auto c = cli::HostClient::start(testing::hostBinary());
  ASSERT_TRUE(c);
  Json start = {{"requestId", "s"},
                {"action", "downloadStart"},
                {"media", {{"kind", "hls"}, {"url", origin.url("/local.m3u8")}, {"title", "Local"}}}};
  Json answer = Json::parse(c->exchange(start.dump()).value_or("{}"), nullptr, false);
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  const std::string id = answer["result"]["id"];
  Json task;
  ASSERT_TRUE(testing::eventually(60s, [&] {
    task = Json::parse(c->exchange(Json{{"requestId", "t"}, {"action", "downloadStatus"}, {"taskId", id}}.dump())
                           .value_or("{}"))["result"];
    return !download::isActiveStatus(task.value("status", ""));
  }));
  (void)c->finish();
  EXPECT_EQ(task["status"], "failed") << task.dump();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home.folder(), ec)) {
    EXPECT_FALSE(e.is_regular_file() && fs::file_size(e.path()) > 1000) << e.path();
  }
}

}  // namespace
}  // namespace marrowlight
