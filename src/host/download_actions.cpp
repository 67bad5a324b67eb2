// The download actions: start, list, status, cancel, remove, resume and open folder, and the recording of
// captured media chunk by chunk, passed on to the download manager.
#include <nlohmann/json.hpp>

#include "download/task.hpp"
#include "host/native_host.hpp"
#include "protocol/framer.hpp"
#include "util/base64.hpp"

namespace marrowlight::host {

using protocol::NativeRequest;

namespace {

// The longest "data" of a recorded chunk: 12 MiB of Base64 text, that is up to 9 MiB of media. Measured on
// the text, so a chunk that is too large is never decoded.
constexpr std::size_t kMaxCaptureChunkText = 12 * 1024 * 1024;
// What the tasks of one downloadList answer may take, leaving room for the envelope (request ID, the other
// members) within the largest message the browser accepts.
constexpr std::size_t kMaxListBytes = protocol::kMaxOutgoing - 16 * 1024;

util::Result<Json> taskAnswer(const util::Result<download::Task>& task) {
  if (!task) return util::fail(task.error());
  return download::toJson(*task);
}

}  // namespace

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

// The newest tasks that fit in one message; when some are left out, "total" says how many there are and
// "truncated" is true.
util::Result<Json> NativeHost::downloadList(const NativeRequest&) {
  const auto list = downloadManager().List();
  Json tasks = Json::array();
  std::size_t bytes = 2;  // the brackets
  for (const auto& task : list) {
    Json item = download::toJson(task);
    const std::size_t size = item.dump(-1, ' ', false, Json::error_handler_t::replace).size() + 1;
    if (bytes + size > kMaxListBytes) break;
    bytes += size;
    tasks.push_back(std::move(item));
  }
  Json result = Json::object();
  const std::size_t shown = tasks.size();
  result["tasks"] = std::move(tasks);
  if (shown < list.size()) {
    result["total"] = list.size();
    result["truncated"] = true;
  }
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

util::Result<Json> NativeHost::downloadResume(const NativeRequest& request) {
  downloadManager();
  auto task = downloads_->Resume(request.TaskID, request.Media.Headers);
  if (!task) return util::fail(task.error());
  return download::toJson(*task);
}

util::Result<Json> NativeHost::downloadOpenFolder(const NativeRequest& request) {
  if (auto s = downloadManager().OpenFolder(request.TaskID); !s) return util::fail(s.error());
  Json result = Json::object();
  result["opened"] = true;
  return result;
}

util::Result<Json> NativeHost::downloadCaptureStart(const NativeRequest& request) {
  return taskAnswer(downloadManager().StartCapture(request.Media));
}

util::Result<Json> NativeHost::downloadCaptureAppend(const NativeRequest& request) {
  if (request.Data.size() > kMaxCaptureChunkText) {
    return util::fail(util::Error::app("CAPTURE_CHUNK_TOO_LARGE", "录制数据块过大"));
  }
  auto chunk = util::base64DecodeLines(request.Data);
  if (!chunk) return util::fail(util::Error::app("INVALID_CAPTURE_CHUNK", "录制数据无效"));
  return taskAnswer(downloadManager().AppendCapture(request.TaskID, *chunk));
}

util::Result<Json> NativeHost::downloadCaptureFinish(const NativeRequest& request) {
  return taskAnswer(downloadManager().FinishCapture(request.TaskID));
}

}  // namespace marrowlight::host
