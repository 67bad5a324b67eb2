// A download manager and its start operation over a scratch download folder, as the download tests use
// them: wait for a task to end, list what a procedure left behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "download/manager.hpp"
#include "download/start.hpp"
#include "support/ffmpeg_run.hpp"
#include "support/test_origin.hpp"
#include "support/test_paths.hpp"

namespace marrowlight::testing {

inline std::string readBinary(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct DownloadFixture {
  std::filesystem::path root;
  std::unique_ptr<download::Manager> manager;
  std::unique_ptr<download::Downloads> downloads;
  TestOrigin origin;

  // `withFFmpeg` false: the downloads see no FFmpeg, as on a machine without one.
  explicit DownloadFixture(const std::string& name, bool withFFmpeg = true) {
    root = std::filesystem::path(scratchDir()) / name;
    std::filesystem::remove_all(root);
    download::Manager::Options o;
    o.root = (root / "Downloads").string();
    o.statePath = (root / "state" / "downloads.json").string();
    manager = std::make_unique<download::Manager>(o);
    downloads = std::make_unique<download::Downloads>(*manager, [withFFmpeg] {
      auto path = withFFmpeg ? ffmpegPath() : std::nullopt;
      return ffmpeg::Info{path.has_value(), path.value_or(""), "environment", ""};
    });
  }
  // The task once it has ended (or as it is after 60 s).
  download::Task waitEnded(const std::string& id) {
    for (int i = 0; i < 6000; ++i) {
      auto t = manager->Get(id);
      if (t && !download::isActiveStatus(t->Status)) return *t;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return manager->Get(id).value_or(download::Task{});
  }
  // Nothing but finished outputs in the download folder: no ".part", no work or subtitle folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(manager->root())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".marrowlight-") || name.ends_with(".part") || name.ends_with(".partial.mp4")) {
        out.push_back(name);
      }
    }
    return out;
  }
};

}  // namespace marrowlight::testing
