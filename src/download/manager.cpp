#include "download/manager.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>

#include "http/client.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "util/base64.hpp"

namespace marrowlight::download {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kActiveCannotBeRemoved = "active download task cannot be removed";
// Progress of the transfer phase ends here; merging starts at kMergingProgress, and only a completed task
// shows 100.
constexpr int kTransferProgressCap = 90;
constexpr int kMergingProgress = 92;
constexpr int kRunningProgressCap = 99;
constexpr std::size_t kRandomIDBytes = 18;

// done * 90 / total (integer division), at most 90. REQUIRES: total > 0.
int transferPercent(std::int64_t done, std::int64_t total) {
  if (done <= 0) return 0;
  if (done >= total) return kTransferProgressCap;
  if (done <= std::numeric_limits<std::int64_t>::max() / kTransferProgressCap) {
    return static_cast<int>(done * kTransferProgressCap / total);
  }
  return static_cast<int>(static_cast<long double>(done) * kTransferProgressCap / total);
}

bool isEnded(std::string_view status) {
  return status == kCompleted || status == kFailed || status == kCanceled;
}

std::string rootFrom(const std::string& given) {
  std::string root = given.empty() ? Manager::defaultDownloadRoot() : given;
  std::error_code ec;  // a failure shows when a download first needs the folder
  fs::create_directories(platform::utf8Path(root), ec);
  return root;
}

std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(platform::utf8Path(path), std::ios::binary);
  if (!in.is_open()) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// Progress reports of one task, passed on to its manager.
class TaskProgress : public Progress {
 public:
  TaskProgress(Manager& manager, std::string id) : manager_(manager), id_(std::move(id)) {}
  void addTotal(std::int64_t bytes) override { manager_.addTotal(id_, bytes); }
  void addBytes(std::int64_t bytes) override { manager_.addBytes(id_, bytes); }
  void setSegments(int count) override { manager_.setSegments(id_, count); }
  void completeSegment() override { manager_.completeSegment(id_); }

 private:
  Manager& manager_;
  const std::string id_;
};

}  // namespace

std::unique_ptr<Manager> Manager::New() {
  return std::make_unique<Manager>(Options{});
}

Manager::Manager(Options options)
    : root_(rootFrom(options.root)),
      statePath_(options.statePath.empty() ? defaultStatePath(root_) : std::move(options.statePath)),
      now_(options.now ? std::move(options.now) : [] { return std::chrono::system_clock::now(); }),
      detectFFmpeg_(options.detectFFmpeg ? std::move(options.detectFFmpeg) : [] { return ffmpeg::Detect(); }),
      ownClient_(options.client != nullptr ? nullptr
                                           : std::make_unique<http::Client>(http::Client::Options{
                                                 .streamBufferBytes = kStreamBufferBytes})),
      client_(options.client != nullptr ? options.client : ownClient_.get()) {
  load();
}

Manager::~Manager() = default;

// ---- Public operations

std::vector<Task> Manager::List() const {
  std::shared_lock lock(mutex_);
  std::vector<Task> list;
  list.reserve(order_.size());
  for (const auto& id : order_) {
    if (const Entry* entry = findLocked(id)) list.push_back(entry->task);
  }
  return list;
}

std::optional<Task> Manager::Get(const std::string& id) const {
  std::shared_lock lock(mutex_);
  if (const Entry* entry = findLocked(id)) return entry->task;
  return std::nullopt;
}

util::Result<Task> Manager::Cancel(const std::string& id) {
  CancelHandle handle;
  Task copy;
  {
    std::unique_lock lock(mutex_);
    Entry* entry = findLocked(id);
    if (entry == nullptr) return util::fail(std::string(kTaskNotFound));
    const std::string& status = entry->task.Status;
    if (status != kQueued && status != kDownloading && status != kMerging && status != kRecording) {
      return entry->task;
    }
    handle = entry->cancel;
    entry->task.Status = kCanceling;
    touchLocked(entry->task);
    saveLocked();
    copy = entry->task;
  }
  if (handle.cancel) handle.cancel();
  if (!handle.endsTaskAtOnce) return copy;
  auto after = Get(id);
  if (!after) return util::fail(std::string(kTaskNotFound));
  return *after;
}

util::Status Manager::Remove(const std::string& id) {
  std::unique_lock lock(mutex_);
  const Entry* entry = findLocked(id);
  if (entry == nullptr) return {};
  if (isActiveStatus(entry->task.Status)) return util::fail(std::string(kActiveCannotBeRemoved));
  tasks_.erase(id);
  std::erase(order_, id);
  saveLocked();
  return {};
}

util::Status Manager::OpenFolder(const std::string& id) {
  auto task = Get(id);
  if (!task) return util::fail(std::string(kTaskNotFound));
  const auto command = fileLocationCommand(platform::platformName(), task->Directory, fileToShow(*task));
  auto program = platform::lookPath(command.program);
  if (!program) return util::fail(program.error());
  platform::ProcessOptions options;
  options.program = *program;
  options.args = command.args;
  options.stdinMode = platform::Stdio::kNull;
  options.stdoutMode = platform::Stdio::kNull;
  options.stderrMode = platform::Stdio::kNull;
  auto started = platform::startDetached(options);
  if (!started) return util::fail(started.error());
  return {};
}

// ---- Task creation

util::Result<Task> Manager::createTask(Task initial, CancelHandle cancel) {
  auto id = randomID();
  if (!id) return util::fail(id.error());
  initial.ID = std::move(*id);
  return addTask(std::move(initial), std::move(cancel), nullptr);
}

Task Manager::addTask(Task initial, CancelHandle cancel, std::shared_ptr<CaptureRecording> recording) {
  initial.Directory = root_;
  if (initial.Status.empty()) initial.Status = kQueued;
  std::unique_lock lock(mutex_);
  initial.CreatedAt = formatTime(now_());
  initial.UpdatedAt = initial.CreatedAt;
  order_.insert(order_.begin(), initial.ID);
  tasks_[initial.ID] = Entry{initial, std::move(cancel)};
  if (recording) captures_[initial.ID] = std::move(recording);
  saveLocked();
  return initial;
}

bool Manager::isOutputTaken(const std::string& path) const {
  std::shared_lock lock(mutex_);
  return std::ranges::any_of(tasks_, [&](const auto& item) {
    return !isEnded(item.second.task.Status) && item.second.task.FilePath == path;
  });
}

// ---- Bookkeeping

void Manager::setState(const std::string& id, std::string_view state, std::string_view error, bool save) {
  std::unique_lock lock(mutex_);
  Entry* entry = findLocked(id);
  if (entry == nullptr) return;
  entry->task.Status = state;
  entry->task.Error = error;
  if (state == kMerging) raiseProgress(entry->task, kMergingProgress);
  if (isEnded(state)) entry->cancel = {};
  touchLocked(entry->task);
  if (save) saveLocked();
}

void Manager::setOutput(const std::string& id, const std::string& path) {
  std::unique_lock lock(mutex_);
  Entry* entry = findLocked(id);
  if (entry == nullptr) return;
  entry->task.FilePath = path;
  entry->task.FileName = platform::utf8String(platform::utf8Path(path).filename());
  touchLocked(entry->task);
  saveLocked();
}

void Manager::setProgress(const std::string& id, int percent) {
  std::unique_lock lock(mutex_);
  Entry* entry = findLocked(id);
  if (entry == nullptr) return;
  if (raiseProgress(entry->task, std::min(percent, kRunningProgressCap))) touchLocked(entry->task);
}

void Manager::addTotal(const std::string& id, std::int64_t bytes) {
  if (bytes < 1) return;
  std::unique_lock lock(mutex_);
  Entry* entry = findLocked(id);
  if (entry == nullptr) return;
  entry->task.TotalBytes += bytes;
  touchLocked(entry->task);
}

void Manager::addBytes(const std::string& id, std::int64_t bytes) {
  std::unique_lock lock(mutex_);
  Entry* entry = findLocked(id);
  if (entry == nullptr) return;
  Task& task = entry->task;
  task.DownloadedBytes += bytes;
  if (task.TotalBytes > 0) raiseProgress(task, transferPercent(task.DownloadedBytes, task.TotalBytes));
  touchLocked(task);
}

void Manager::setSegments(const std::string& id, int count) {
  std::unique_lock lock(mutex_);
  Entry* entry = findLocked(id);
  if (entry == nullptr) return;
  entry->task.TotalSegments = count;
  entry->task.CompletedSegments = 0;
  touchLocked(entry->task);
}

void Manager::completeSegment(const std::string& id) {
  std::unique_lock lock(mutex_);
  Entry* entry = findLocked(id);
  if (entry == nullptr) return;
  Task& task = entry->task;
  task.CompletedSegments += 1;
  if (task.TotalSegments > 0)
    raiseProgress(task, transferPercent(task.CompletedSegments, task.TotalSegments));
  touchLocked(task);
}

void Manager::finish(const std::string& id) {
  std::unique_lock lock(mutex_);
  Entry* entry = findLocked(id);
  if (entry == nullptr) return;
  Task& task = entry->task;
  task.Status = kCompleted;
  task.Progress = 100;
  task.Error.clear();
  entry->cancel = {};
  if (!task.FilePath.empty()) {
    std::error_code ec;
    const auto size = fs::file_size(platform::utf8Path(task.FilePath), ec);
    if (!ec) task.DownloadedBytes = task.TotalBytes = static_cast<std::int64_t>(size);
  }
  touchLocked(task);
  saveLocked();
}

std::unique_ptr<Progress> Manager::progressFor(std::string id) {
  return std::make_unique<TaskProgress>(*this, std::move(id));
}

// ---- Defaults and helpers

std::string Manager::defaultDownloadRoot() {
  auto home = platform::homeDir();
  if (!home || home->empty())
    return platform::utf8String(platform::utf8Path(platform::tempDir()) / "Marrowlight Downloads");
  return platform::utf8String(platform::utf8Path(*home) / "Downloads" / "Marrowlight");
}

std::string Manager::defaultStatePath(const std::string& root) {
  auto data = platform::localAppDataDir();
  if (!data || data->empty())
    return platform::utf8String(platform::utf8Path(root) / ".marrowlight-downloads.json");
  return platform::utf8String(platform::utf8Path(*data) / "Marrowlight" / "downloads.json");
}

util::Result<std::string> Manager::randomID() {
  auto bytes = platform::randomBytes(kRandomIDBytes);
  if (!bytes) return util::fail(bytes.error());
  return util::base64UrlEncode(*bytes);
}

std::string Manager::fileToShow(const Task& task) {
  if (task.Status != kCompleted || task.FilePath.empty()) return "";
  std::error_code ec;
  return fs::exists(fs::symlink_status(platform::utf8Path(task.FilePath), ec)) ? task.FilePath : "";
}

FileLocationCommand Manager::fileLocationCommand(std::string_view platform, const std::string& directory,
                                                 const std::string& file) {
  if (platform.starts_with("windows/")) {
    if (!file.empty()) return {"explorer.exe", {"/select,", file}};
    return {"explorer.exe", {directory}};
  }
  if (platform.starts_with("darwin/")) {
    if (!file.empty()) return {"open", {"-R", file}};
    return {"open", {directory}};
  }
  return {"xdg-open", {directory}};
}

// ---- Internals

void Manager::load() {
  auto text = readWholeFile(statePath_);
  if (!text) return;
  auto tasks = decodeTaskList(*text);
  if (!tasks) return;  // the broken file stays until the next write replaces it
  std::unique_lock lock(mutex_);
  for (auto& task : *tasks) {
    if (isActiveStatus(task.Status)) {
      // The process that ran it is gone.
      task.Status = kFailed;
      task.Error = kInterruptedError;
    }
    std::string id = task.ID;
    if (!tasks_.try_emplace(id, Entry{std::move(task), {}}).second) continue;
    order_.push_back(std::move(id));
  }
}

void Manager::saveLocked() {
  std::error_code ec;
  const fs::path folder = platform::utf8Path(statePath_).parent_path();
  if (!folder.empty()) fs::create_directories(folder, ec);
  if (ec) return;
  std::vector<Task> list;
  list.reserve(order_.size());
  for (const auto& id : order_) {
    if (const Entry* entry = findLocked(id)) list.push_back(entry->task);
  }
  // Written beside the old file, synced, then renamed over it: a crash leaves one whole table or the other.
  (void)platform::replaceFile(statePath_, encodeTaskList(list), {.tempPath = std::nullopt, .mode = 0600});
}

Manager::Entry* Manager::findLocked(const std::string& id) {
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : &it->second;
}

const Manager::Entry* Manager::findLocked(const std::string& id) const {
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : &it->second;
}

void Manager::touchLocked(Task& task) {
  task.UpdatedAt = formatTime(now_());
}

bool Manager::raiseProgress(Task& task, int percent) {
  if (percent <= task.Progress) return false;
  task.Progress = percent;
  return true;
}

}  // namespace marrowlight::download
