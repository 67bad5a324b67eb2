// The real marrowlight host as a child process: the FFmpeg it runs for a live stream ends with it, also when
// the host is killed outright and cannot clean up.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/host_client.hpp"
#include "model/device.hpp"
#include "model/media.hpp"
#include "support/fake_renderer.hpp"
#include "support/loopback.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"
#include "support/test_origin.hpp"
#include "support/test_paths.hpp"
#include "util/json.hpp"

namespace marrowlight {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Casts a split stream from `origin` with a fake renderer, asks for the stream as the renderer would, and
// gives the pid of the host's child named `childName` (the live stream's FFmpeg) once it has started, or -1.
pid_t startLiveStream(cli::HostClient& host, testing::TestOrigin& origin, const std::string& childName,
                      int& socket) {
  dlnatest::FakeRenderer renderer;
  model::Device device = renderer.device();
  device.Name = "Fake renderer";
  device.Address = "127.0.0.1";
  model::Media media;
  media.Kind = "split";
  media.Title = "stalled";
  media.Duration = 20;
  media.Video = model::Track{.URL = origin.url("/video.mp4"), .ContentType = "video/mp4", .CodecID = 7};
  media.Audio = model::Track{.URL = origin.url("/audio.m4a"), .ContentType = "audio/mp4"};
  util::Json request = {{"requestId", "1"},
                        {"action", "cast"},
                        {"device", model::toJson(device)},
                        {"media", model::toJson(media)}};
  auto answer = host.exchange(util::dumpJson(request));
  if (!answer) {
    ADD_FAILURE() << answer.error().text();
    return -1;
  }
  util::Json reply = util::Json::parse(*answer);
  if (!reply.value("ok", false)) {
    ADD_FAILURE() << *answer;
    return -1;
  }
  const std::string url = reply["result"]["streamUrl"];
  const auto portAt = url.find(':', url.find("//")) + 1;
  const auto pathAt = url.find('/', portAt);
  socket = testing::connectLoopback(std::stoi(url.substr(portAt, pathAt - portAt)));
  if (socket < 0 ||
      !testing::sendAll(socket, "GET " + url.substr(pathAt) + " HTTP/1.1\r\nHost: renderer\r\n\r\n")) {
    ADD_FAILURE() << "cannot ask for " << url;
    return -1;
  }
  const pid_t hostPid = static_cast<pid_t>(host.pid());
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    auto children = testing::childrenNamed(hostPid, childName);
    if (!children.empty()) return children[0];
  }
  ADD_FAILURE() << "the host started no " << childName << " for " << url;
  return -1;
}

TEST(HostChildren, LiveStreamFFmpegEndsWhenTheHostIsKilled) {
  testing::OrphanCatcher orphans;
  ASSERT_TRUE(orphans.catching());
  // A stand-in FFmpeg that neither reads its input nor writes: nothing but the host's death can end it.
  const fs::path standIn = fs::path(testing::scratchDir()) / "stand-in";
  fs::create_directories(standIn);
  std::ofstream(standIn / "ffmpeg")
      << "#!/bin/sh\n[ \"$1\" = -version ] && { echo 'ffmpeg version 5.1'; exit 0; }\n"
         "exec sleep 60\n";
  fs::permissions(standIn / "ffmpeg", fs::perms::owner_all);

  struct Case {
    const char* ffmpeg;
    std::optional<fs::path> folder;  // put first on the host's PATH
    const char* childName;
  };
  const Case cases[] = {
      {"the real FFmpeg, its sources stalled", std::nullopt, "ffmpeg"},
      {"a stand-in that waits without reading", standIn, "sleep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ffmpeg);
    // Sources that send their headers and then nothing.
    testing::TestOrigin origin;
    for (const char* path : {"/video.mp4", "/audio.m4a"}) {
      origin.route(path,
                   testing::Route{.contentType = "video/mp4", .generatedSize = 1 << 20, .stallAfter = 0});
    }
    testing::ScopedEnv port("MARROWLIGHT_PORT", "0");
    std::optional<testing::ScopedEnv> path;
    const char* systemPath = std::getenv("PATH");
    if (c.folder)
      path.emplace("PATH", c.folder->string() + ":" + (systemPath ? systemPath : "/usr/bin:/bin"));
    auto host = cli::HostClient::start(testing::hostBinary());
    ASSERT_TRUE(host.has_value()) << host.error().text();
    int socket = -1;
    const pid_t child = startLiveStream(*host, origin, c.childName, socket);

    ::kill(static_cast<pid_t>(host->pid()), SIGKILL);
    auto exit = host->finish();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->signal, SIGKILL);
    if (socket >= 0) ::close(socket);
    if (child <= 0) continue;
    // The host is reaped, so its child has been handed to us by now.
    EXPECT_TRUE(testing::OrphanCatcher::awaitEnd(child, 10s).has_value())
        << c.childName << " outlived the killed host";
  }
}

}  // namespace
}  // namespace marrowlight
