// The download actions: start, list, status, cancel, remove and open folder, passed on to the download
// manager.
#include <nlohmann/json.hpp>

#include "download/task.hpp"
#include "host/native_host.hpp"

namespace marrowlight::host {

using protocol::NativeRequest;

download::Manager& NativeHost::downloadManager() {
  if (!downloadManager_) {
    downloadManager_ = options_.downloads.root.empty() && options_.downloads.statePath.empty()
                           ? download::Manager::New()
                           : std::make_unique<download::Manager>(options_.downloads);
    downloads_ = std::make_unique<download::Downloads>(*downloadManager_, [] { return ffmpeg::Detect(); });
  }
  return *downloadManager_;
}

util::Result<Json> NativeHost::downloadStart(const NativeRequest& request) {
  downloadManager();
  const int threads = static_cast<int>(std::clamp<std::int64_t>(request.Threads, -1, 1000));
  auto task = downloads_->Start(request.Media, threads);
  if (!task) return util::fail(task.error());
  return download::toJson(*task);
}

util::Result<Json> NativeHost::downloadList(const NativeRequest&) {
  Json tasks = Json::array();
  for (const auto& task : downloadManager().List()) tasks.push_back(download::toJson(task));
  Json result = Json::object();
  result["tasks"] = std::move(tasks);
  return result;
}

util::Result<Json> NativeHost::downloadStatus(const NativeRequest& request) {
  auto task = downloadManager().Get(request.TaskID);
  if (!task) return util::fail(util::Error::app("DOWNLOAD_NOT_FOUND", "下载任务不存在"));
  return download::toJson(*task);
}

util::Result<Json> NativeHost::downloadCancel(const NativeRequest& request) {
  auto task = downloadManager().Cancel(request.TaskID);
  if (!task) return util::fail(task.error());
  return download::toJson(*task);
}

util::Result<Json> NativeHost::downloadRemove(const NativeRequest& request) {
  if (auto s = downloadManager().Remove(request.TaskID); !s) return util::fail(s.error());
  Json result = Json::object();
  result["removed"] = true;
  return result;
}

util::Result<Json> NativeHost::downloadOpenFolder(const NativeRequest& request) {
  if (auto s = downloadManager().OpenFolder(request.TaskID); !s) return util::fail(s.error());
  Json result = Json::object();
  result["opened"] = true;
  return result;
}

}  // namespace marrowlight::host
