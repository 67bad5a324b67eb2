#include "download/manager.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_set>

#include "download/naming.hpp"
#include "download/resume.hpp"
#include "http/client.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "util/base64.hpp"

namespace marrowlight::download {

namespace fs = std::filesystem;

namespace {

// A round's extra step that only asks for the write.
bool kWrite(bool) { return true; }

constexpr std::string_view kActiveCannotBeRemoved = "active download task cannot be removed";
constexpr std::string_view kCannotResume = "download task cannot be resumed";
constexpr std::string_view kWorkFolderPrefix = ".marrowlight-";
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

// IDs come from state files, which anyone may have edited; only names of the ID alphabet make paths.
bool isSafeID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Removes a file or a link (never what it points to); folders are left alone.
void removeFileEntry(const std::string& path) {
  const auto kind = platform::entryKind(path);
  if (kind == platform::EntryKind::kFile || kind == platform::EntryKind::kLink) platform::removeTree(path);
}

using platform::removeTree;

// Texts from the extension or from an old state file, cut so that no task outgrows a message.
void capTexts(Task& task) {
  if (task.Title.size() > kMaxTitleBytes) task.Title = capText(task.Title, kMaxTitleBytes);
  if (task.Site.size() > kMaxSiteBytes) task.Site = capText(task.Site, kMaxSiteBytes);
  if (task.Error.size() > kMaxErrorBytes) task.Error = capText(task.Error, kMaxErrorBytes);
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
      hostID_(randomID().value_or("host-without-random-id")),
      flushInterval_(std::max(options.flushInterval, std::chrono::milliseconds(10))),
      stallTimeout_(options.stallTimeout),
      now_(options.now ? std::move(options.now) : [] { return std::chrono::system_clock::now(); }),
      detectFFmpeg_(options.detectFFmpeg ? std::move(options.detectFFmpeg) : [] { return ffmpeg::Detect(); }),
      ownClient_(options.client != nullptr ? nullptr
                                           : std::make_unique<http::Client>(http::Client::Options{
                                                 .streamBufferBytes = kStreamBufferBytes,
                                                 .stallTimeout = options.stallTimeout})),
      client_(options.client != nullptr ? options.client : ownClient_.get()),
      stateFile_(statePath_) {
  load();
  flusher_ = std::jthread([this](std::stop_token stop) { flushLoop(std::move(stop)); });
}

Manager::~Manager() {
  flusher_.request_stop();
  flushWake_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  auto round = lockRound();
  // What still runs here ends with this process: recordings still open, runs nobody stopped.
  bool ended = dirty_;
  for (auto& [id, entry] : tasks_) {
    if (!entry.owned || !isActiveStatus(entry.task.Status)) continue;
    interruptLocked(entry.task);
    ended = true;
  }
  if (ended) roundLocked(round, [](bool) { return true; });
}

// ---- Public operations

std::vector<Task> Manager::List() {
  auto lock = refreshed();
  std::vector<Task> list;
  list.reserve(order_.size());
  for (const auto& id : order_) {
    if (const Entry* entry = findLocked(id)) list.push_back(entry->task);
  }
  return list;
}

std::optional<Task> Manager::Get(const std::string& id) {
  auto lock = refreshed();
  if (const Entry* entry = findLocked(id)) return entry->task;
  return std::nullopt;
}

util::Result<Task> Manager::Cancel(const std::string& id) {
  CancelHandle handle;
  Task copy;
  {
    auto round = lockRound();
    std::optional<Task> unchanged;
    bool found = false;
    // In a round: another host's task is cancelled by writing "canceling" to the file, where its owner
    // sees it; the record changed is the file's latest.
    roundLocked(round, [&](bool) {
      Entry* entry = findLocked(id);
      if (entry == nullptr) return false;
      found = true;
      const std::string& status = entry->task.Status;
      if (status != kQueued && status != kDownloading && status != kMerging && status != kRecording) {
        unchanged = entry->task;
        return false;
      }
      if (entry->owned) handle = entry->cancel;
      entry->task.Status = kCanceling;
      touchLocked(entry->task);
      copy = entry->task;
      return true;
    });
    if (!found) return util::fail(std::string(kTaskNotFound));
    if (unchanged) return *unchanged;
  }
  if (handle.cancel) handle.cancel();
  if (!handle.endsTaskAtOnce) return copy;
  auto after = Get(id);
  if (!after) return util::fail(std::string(kTaskNotFound));
  return *after;
}

util::Status Manager::Remove(const std::string& id) {
  auto round = lockRound();
  util::Status result;
  std::optional<Task> removed;
  roundLocked(round, [&](bool) {
    const Entry* entry = findLocked(id);
    if (entry == nullptr) return false;
    if (isActiveStatus(entry->task.Status)) {
      result = util::fail(std::string(kActiveCannotBeRemoved));
      return false;
    }
    removed = entry->task;
    tasks_.erase(id);
    std::erase(order_, id);
    return true;
  });
  // Only a resumable task still has temporaries; its work folder goes in any case.
  if (removed) removeTemporariesOf(*removed, {}, !removed->Resumable, claimedNamesLocked(id));
  return result;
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
  auto round = lockRound();
  Task copy;
  roundLocked(round, [&](bool) {
    copy = addTaskLocked(std::move(initial), std::move(cancel), std::move(recording), {});
    return true;
  });
  return copy;
}

Task Manager::addTaskLocked(Task initial, CancelHandle cancel, std::shared_ptr<CaptureRecording> recording,
                            std::vector<std::string> reservations) {
  initial.Directory = root_;
  if (initial.Status.empty()) initial.Status = kQueued;
  initial.Owner = hostID_;
  capTexts(initial);
  initial.CreatedAt = formatTime(now_());
  initial.UpdatedAt = initial.CreatedAt;
  order_.insert(order_.begin(), initial.ID);
  tasks_[initial.ID] = Entry{initial, std::move(cancel), true, std::move(reservations)};
  if (recording) captures_[initial.ID] = std::move(recording);
  return initial;
}

bool Manager::isOutputTaken(const std::string& path) const {
  std::shared_lock lock(mutex_);
  return isOutputTakenLocked(path);
}

bool Manager::isOutputTakenLocked(const std::string& path) const {
  return std::ranges::any_of(tasks_, [&](const auto& item) {
    return !isEnded(item.second.task.Status) && item.second.task.FilePath == path;
  });
}

util::Result<std::string> Manager::reserveOutput(const std::string& id, std::string_view title,
                                                 std::string_view extension) {
  auto round = lockRound();
  util::Result<std::string> chosen = util::fail("no output chosen");
  roundLocked(round, [&](bool) {
    chosen = outputPath(
        root_, title, extension, [this](const std::string& p) { return isOutputTakenLocked(p); },
        claimPartFile);
    if (!chosen) return false;
    Entry* entry = findLocked(id);
    if (entry == nullptr) {
      removeFileEntry(*chosen + ".part");
      return false;
    }
    entry->reservations.push_back(*chosen + ".part");
    entry->task.FilePath = *chosen;
    entry->task.FileName = platform::utf8String(platform::utf8Path(*chosen).filename());
    touchLocked(entry->task);
    return true;
  });
  return chosen;
}

// ---- Resuming

util::Result<Task> Manager::beginResume(const std::string& id, CancelHandle cancel) {
  auto round = lockRound();
  util::Result<Task> result = util::fail(std::string(kTaskNotFound));
  roundLocked(round, [&](bool locked) {
    Entry* entry = findLocked(id);
    if (entry == nullptr) return false;
    // Only under the file's lock: two hosts must not both take the task.
    if (!locked || entry->task.Status != kFailed || !entry->task.Resumable || !canResume(entry->task)) {
      result = util::fail(std::string(kCannotResume));
      return false;
    }
    Task& task = entry->task;
    task.Status = kQueued;
    task.Error.clear();
    task.Resumable = false;
    task.Owner = hostID_;
    touchLocked(task);
    entry->owned = true;
    entry->cancel = std::move(cancel);
    entry->reservations = {task.FilePath + ".part"};
    result = task;
    return true;
  });
  return result;
}

void Manager::restartCounts(const std::string& id) {
  std::unique_lock lock(mutex_);
  Entry* entry = findLocked(id);
  if (entry == nullptr) return;
  Task& task = entry->task;
  task.Progress = 0;
  task.DownloadedBytes = task.TotalBytes = 0;
  task.CompletedSegments = task.TotalSegments = 0;
  touchLocked(task);
  dirty_ = true;
}

void Manager::failRun(const std::string& id, std::string_view error, bool resumable) {
  auto round = lockRound();
  Entry* entry = findLocked(id);
  if (entry == nullptr) return;
  entry->task.Status = kFailed;
  entry->task.Error = capText(error, kMaxErrorBytes);
  entry->task.Resumable = resumable;
  entry->task.Owner.clear();
  entry->cancel = {};
  touchLocked(entry->task);
  roundLocked(round, kWrite);
}

void Manager::removeTemporaries(const std::string& id, bool keepResumable) {
  Task task;
  std::vector<std::string> reservations;
  std::unordered_set<std::string> claimed;
  {
    std::shared_lock lock(mutex_);
    const Entry* entry = findLocked(id);
    if (entry == nullptr) return;
    task = entry->task;
    reservations = entry->reservations;
    claimed = claimedNamesLocked(id);
  }
  removeTemporariesOf(task, reservations, keepResumable, claimed);
  if (keepResumable) return;
  std::unique_lock lock(mutex_);
  if (Entry* entry = findLocked(id)) entry->reservations.clear();
}

std::string Manager::workFolder(const std::string& id) const {
  std::string directory = root_;
  {
    std::shared_lock lock(mutex_);
    if (const Entry* entry = findLocked(id); entry != nullptr && !entry->task.Directory.empty())
      directory = entry->task.Directory;
  }
  return platform::utf8String(platform::utf8Path(directory) /
                              platform::utf8Path(std::string(kWorkFolderPrefix) + id));
}

// ---- Bookkeeping

void Manager::setState(const std::string& id, std::string_view state, std::string_view error, bool save) {
  // A state change that is written waits for the file's lock first, never while holding mutex_.
  auto round = save ? lockRound() : RoundLocks{std::nullopt, std::unique_lock(mutex_)};
  Entry* entry = findLocked(id);
  if (entry == nullptr) return;
  entry->task.Status = state;
  entry->task.Error = capText(error, kMaxErrorBytes);
  if (state == kMerging) raiseProgress(entry->task, kMergingProgress);
  if (isEnded(state)) {
    entry->cancel = {};
    entry->task.Owner.clear();
  }
  touchLocked(entry->task);
  if (save) {
    roundLocked(round, kWrite);
  } else {
    dirty_ = true;
  }
}

void Manager::setOutput(const std::string& id, const std::string& path) {
  auto round = lockRound();
  Entry* entry = findLocked(id);
  if (entry == nullptr) return;
  entry->task.FilePath = path;
  entry->task.FileName = platform::utf8String(platform::utf8Path(path).filename());
  touchLocked(entry->task);
  roundLocked(round, kWrite);
}

void Manager::setProgress(const std::string& id, int percent) {
  std::unique_lock lock(mutex_);
  Entry* entry = findLocked(id);
  if (entry == nullptr) return;
  if (raiseProgress(entry->task, std::min(percent, kRunningProgressCap))) {
    touchLocked(entry->task);
    dirty_ = true;
  }
}

void Manager::addTotal(const std::string& id, std::int64_t bytes) {
  if (bytes < 1) return;
  std::unique_lock lock(mutex_);
  Entry* entry = findLocked(id);
  if (entry == nullptr) return;
  entry->task.TotalBytes += bytes;
  touchLocked(entry->task);
  dirty_ = true;
}

void Manager::addBytes(const std::string& id, std::int64_t bytes) {
  std::unique_lock lock(mutex_);
  Entry* entry = findLocked(id);
  if (entry == nullptr) return;
  Task& task = entry->task;
  task.DownloadedBytes += bytes;
  if (task.TotalBytes > 0) raiseProgress(task, transferPercent(task.DownloadedBytes, task.TotalBytes));
  touchLocked(task);
  dirty_ = true;
}

void Manager::setSegments(const std::string& id, int count) {
  std::unique_lock lock(mutex_);
  Entry* entry = findLocked(id);
  if (entry == nullptr) return;
  entry->task.TotalSegments = count;
  entry->task.CompletedSegments = 0;
  touchLocked(entry->task);
  dirty_ = true;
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
  dirty_ = true;
}

void Manager::finish(const std::string& id) {
  auto round = lockRound();
  Entry* entry = findLocked(id);
  if (entry == nullptr) return;
  Task& task = entry->task;
  task.Status = kCompleted;
  task.Progress = 100;
  task.Error.clear();
  task.Owner.clear();
  task.Resumable = false;
  entry->cancel = {};
  if (!task.FilePath.empty()) {
    std::error_code ec;
    const auto size = fs::file_size(platform::utf8Path(task.FilePath), ec);
    if (!ec) task.DownloadedBytes = task.TotalBytes = static_cast<std::int64_t>(size);
  }
  touchLocked(task);
  roundLocked(round, kWrite);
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
  auto round = lockRound();
  // Registered under the file's lock, where no other host's start-up can take the registration half made
  // for a stale one. Without a host lock the others take this host's tasks for a dead host's; the lists
  // still work.
  (void)stateFile_.registerHost(hostID_);
  roundLocked(round, [this](bool locked) {
    // Leftovers are told apart only while no other host can be reserving a name or writing the list.
    if (locked) {
      sweepLocked();
      stateFile_.removeStaleHosts();
    }
    return false;
  });
}

Manager::RoundLocks Manager::lockRound() {
  // The state file's lock is waited for before mutex_: a host that keeps it (one stopped in a terminal,
  // say) delays this host's rounds, never its transfers, which take mutex_ for every block of bytes.
  auto fileLock = stateFile_.lock();
  RoundLocks round{std::nullopt, std::unique_lock(mutex_)};
  if (fileLock) round.file = std::move(*fileLock);
  return round;
}

std::unique_lock<std::shared_mutex> Manager::refreshed() {
  std::unique_lock lock(mutex_);
  if (!refreshLocked()) return lock;
  // A dead host's task is marked in a round, under the file's lock (as is a file to write anew).
  lock.unlock();
  auto round = lockRound();
  roundLocked(round);
  return std::move(round.lock);
}

void Manager::roundLocked(const RoundLocks& round, const std::function<bool(bool locked)>& extra) {
  if (!round.file) {
    // Another process keeps the lock far too long: this host's changes stay here until the next round.
    if (extra) (void)extra(false);
    dirty_ = true;
    return;
  }
  auto reading = stateFile_.read(true);
  if (reading.failed) {
    // The list could not be read this time: merging nothing would drop every other host's task.
    if (extra) (void)extra(false);
    dirty_ = true;
    return;
  }
  const MergeOutcome merged = mergeLocked(std::move(reading.tasks), true);
  bool write = merged.ownChanges || merged.deadOwners || reading.rewrite;
  if (extra && extra(true)) write = true;
  if (!write) return;
  std::vector<Task> list;
  list.reserve(order_.size());
  for (const auto& id : order_) {
    if (const Entry* entry = findLocked(id)) list.push_back(entry->task);
  }
  if (!stateFile_.write(list)) {
    dirty_ = true;
    return;
  }
  dirty_ = false;
  // The file now tells how this host's ended tasks ended: from here on it speaks for them.
  for (auto& [id, entry] : tasks_) {
    if (entry.owned && !isActiveStatus(entry.task.Status)) entry.owned = false;
  }
}

Manager::MergeOutcome Manager::mergeLocked(std::vector<Task> disk, bool mayInterrupt) {
  MergeOutcome outcome;
  std::unordered_set<std::string> onDisk;
  for (const Task& task : disk) onDisk.insert(task.ID);
  std::vector<std::string> order;
  order.reserve(disk.size() + 1);
  std::unordered_set<std::string> kept;
  // This host's tasks the file does not have yet are the newest.
  for (const auto& id : order_) {
    const Entry* entry = findLocked(id);
    if (entry != nullptr && entry->owned && !onDisk.contains(id) && kept.insert(id).second) {
      order.push_back(id);
      outcome.ownChanges = true;
    }
  }
  std::unordered_map<std::string, bool> living;  // host ID -> alive, asked once per merge
  auto alive = [&](const std::string& host) {
    auto [it, inserted] = living.try_emplace(host, false);
    if (inserted) it->second = stateFile_.alive(host);
    return it->second;
  };
  for (Task& task : disk) {
    if (!kept.insert(task.ID).second) continue;  // an ID twice in the file: the first stands
    order.push_back(task.ID);
    auto it = tasks_.find(task.ID);
    if (it != tasks_.end() && it->second.owned) {
      Entry& ours = it->second;
      // Another host asked for the cancel of a task that runs here.
      if (task.Status == kCanceling && isActiveStatus(ours.task.Status) && ours.task.Status != kCanceling) {
        ours.task.Status = kCanceling;
        touchLocked(ours.task);
        if (ours.cancel.cancel) takenCancels_.push_back(ours.cancel);
      }
      if (!(ours.task == task)) outcome.ownChanges = true;
      continue;
    }
    capTexts(task);
    if (isActiveStatus(task.Status) && !alive(task.Owner)) {
      if (mayInterrupt) interruptLocked(task);
      outcome.deadOwners = true;
    }
    if (it != tasks_.end()) {
      it->second.task = std::move(task);
    } else {
      std::string id = task.ID;
      tasks_.emplace(std::move(id), Entry{std::move(task), {}, false, {}});
    }
  }
  // The rest were removed by another host (this host's own ended and written ones among them).
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (!kept.contains(it->first)) {
      captures_.erase(it->first);
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  order_ = std::move(order);
  return outcome;
}

bool Manager::refreshLocked() {
  auto reading = stateFile_.read(false, true);
  if (reading.failed) return false;  // the table stays as it is until the file can be read
  bool deadOwners = reading.rewrite;
  if (reading.changedOnDisk) {
    deadOwners = mergeLocked(std::move(reading.tasks), false).deadOwners || deadOwners;
  } else {
    for (const auto& [id, entry] : tasks_) {
      if (!entry.owned && isActiveStatus(entry.task.Status) && !stateFile_.alive(entry.task.Owner)) {
        deadOwners = true;
      }
    }
  }
  return deadOwners;
}

void Manager::interruptLocked(Task& task) {
  task.Status = kFailed;
  task.Error = kInterruptedError;
  task.Owner.clear();
  task.Resumable = canResume(task);
  touchLocked(task);
  if (!task.Resumable) removeTemporariesOf(task, {}, false, claimedNamesLocked(task.ID));
}

std::unordered_set<std::string> Manager::claimedNamesLocked(const std::string& except) const {
  std::unordered_set<std::string> names;
  for (const auto& [id, entry] : tasks_) {
    if (id == except || entry.task.FilePath.empty()) continue;
    // Every task's output, and the reservation of those still running or resumable.
    names.insert(entry.task.FilePath);
    if (isActiveStatus(entry.task.Status) || entry.task.Resumable) names.insert(entry.task.FilePath + ".part");
    for (const auto& name : entry.reservations) names.insert(name);
  }
  return names;
}

bool Manager::canResume(const Task& task) const {
  if (!isSafeID(task.ID) || task.FilePath.empty() || task.Directory.empty()) return false;
  if (task.Kind != "progressive" && task.Kind != "hls") return false;
  const std::string folder = platform::utf8String(
      platform::utf8Path(task.Directory) / platform::utf8Path(std::string(kWorkFolderPrefix) + task.ID));
  auto record = readResumeRecord(folder);
  if (!record || record->kind != task.Kind) return false;
  // A direct file's bytes are in its reservation.
  return task.Kind != "progressive" || platform::entryKind(task.FilePath + ".part") == platform::EntryKind::kFile;
}

void Manager::removeTemporariesOf(const Task& task, const std::vector<std::string>& extra, bool keepResumable,
                                  const std::unordered_set<std::string>& claimed) const {
  // Only in this host's download folder: a state file edited to name another folder deletes nothing there.
  if (!isSafeID(task.ID) || task.Directory != root_) return;
  const fs::path directory = platform::utf8Path(task.Directory);
  const std::string base = std::string(kWorkFolderPrefix) + task.ID;
  // Subtitles of older versions had a folder of their own.
  removeTree(platform::utf8String(directory / platform::utf8Path(base + "-subtitle")));
  if (keepResumable) return;
  removeTree(platform::utf8String(directory / platform::utf8Path(base)));
  auto remove = [&](const std::string& name) {
    if (!claimed.contains(name)) removeFileEntry(name);
  };
  for (const std::string& name : extra) remove(name);
  // A task read from the file: its reservation is "<output>.part" beside the output, in its folder. A
  // completed task has none left; its name may be another task's reservation by now.
  if (extra.empty() && !task.FilePath.empty() && task.Status != kCompleted &&
      platform::utf8Path(task.FilePath).parent_path() == directory) {
    remove(task.FilePath + ".part");
    remove(task.FilePath + ".partial.mp4");  // left by older versions
  }
}

void Manager::sweepLocked() {
  std::unordered_set<std::string> claimedIDs;
  for (const auto& [id, entry] : tasks_) {
    if (isActiveStatus(entry.task.Status) || entry.task.Resumable) claimedIDs.insert(id);
  }
  const std::string stateFile = platform::utf8String(platform::utf8Path(statePath_).filename());
  // Temporaries of the state file a crash left: every writer holds the file's lock while its own exists.
  {
    const fs::path stateFolder = platform::utf8Path(statePath_).parent_path();
    std::error_code ec;
    fs::directory_iterator it(stateFolder.empty() ? fs::path(".") : stateFolder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = platform::utf8String(it->path().filename());
      if (name.starts_with(stateFile + ".") && name.ends_with(".new")) {
        removeFileEntry(platform::utf8String(it->path()));
      }
    }
  }
  // Work folders of tasks the list no longer runs or keeps, in this host's download folder.
  std::error_code ec;
  fs::directory_iterator it(platform::utf8Path(root_), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = platform::utf8String(it->path().filename());
    if (!name.starts_with(kWorkFolderPrefix) || name.starts_with(stateFile)) continue;
    std::string id = name.substr(kWorkFolderPrefix.size());
    if (id.ends_with("-subtitle")) id.resize(id.size() - std::string_view("-subtitle").size());
    if (id.size() == 24 && isSafeID(id) && !claimedIDs.contains(id)) removeTree(platform::utf8String(it->path()));
  }
  // Reservations of ended tasks a crash left behind (never a name another task uses). One set of claimed
  // names serves them all: an ended task's own names in it are its output, which is never removed.
  const auto claimed = claimedNamesLocked("");
  for (const auto& [id, entry] : tasks_) {
    if (isActiveStatus(entry.task.Status) || entry.task.Resumable || entry.task.Status == kCompleted) continue;
    removeTemporariesOf(entry.task, {}, false, claimed);
  }
}

void Manager::flushLoop(std::stop_token stop) {
  std::unique_lock wait(flushMutex_);
  while (!stop.stop_requested()) {
    flushWake_.wait_for(wait, stop, flushInterval_, [] { return false; });
    if (stop.stop_requested()) return;
    bool due = false;
    {
      std::shared_lock lock(mutex_);
      // Progress to write, or tasks running here whose cancel another host may have asked for.
      due = dirty_ || std::ranges::any_of(tasks_, [](const auto& item) {
              return item.second.owned && isActiveStatus(item.second.task.Status);
            });
    }
    if (due) {
      auto round = lockRound();
      roundLocked(round, [this](bool) { return dirty_; });
    }
    runTakenCancels();
  }
}

void Manager::runTakenCancels() {
  std::vector<CancelHandle> cancels;
  {
    std::unique_lock lock(mutex_);
    cancels.swap(takenCancels_);
  }
  for (const CancelHandle& handle : cancels) {
    if (handle.cancel) handle.cancel();
  }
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
