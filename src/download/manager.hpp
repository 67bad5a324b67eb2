// Manager: the download manager's task table, its state file and the download folder.
//
// The native host creates one Manager at start-up and keeps it for the life of the process. It holds every
// task started in this or an earlier run until the user removes it, newest first, and keeps a JSON copy of
// that table in the state file so that it survives restarts.
//
// One list for every host of the user: the browser starts a host per connection, so several processes share
// the state file (state_file.hpp). Each task that runs is owned by the host that runs it (its host ID in the
// file); only the owner changes it, the others show it as the file says, with its progress (owners write
// their running tasks' progress at most once per flush interval). Every write is a round under the file's
// lock: read the file, merge (the owner's version of its own tasks, the file's version of every other
// task, tasks removed elsewhere gone), write. A task is taken for interrupted only when its owner's process
// is gone; it then reads "failed", and when what it fetched can be used again ("resumable": direct files
// and HLS playlists) its temporary files stay for downloadResume; the temporaries of every other
// interrupted task are removed, as are leftovers no task claims (at start-up). Cancel and Remove work on
// every host's tasks: a cancel of another host's task is written to the file and its owner acts on it.
//
// Callers never see the live records: List, Get, Cancel and createTask hand out copies taken under the lock,
// without the task's cancel handle. Background runs report through the bookkeeping operations (setState ...
// finish), or through a Progress bound to the task (progressFor). Recordings of captured media are tasks
// without a background run: the caller feeds them chunk by chunk (StartCapture, AppendCapture,
// FinishCapture; recording.hpp). A failed write is silent: the table in memory stays authoritative and the
// next round tries again. Each write replaces the file atomically, so a crash leaves the old table or the new one.
//
// Output names are reserved on disk: "<output>.part" is created exclusively when a task takes a name, so two
// hosts never choose one file, and it stays until the task has ended.
//
// Thread safety: every member function may be called from any number of threads at once. One reader-writer
// lock guards the table, the open recordings and every task's fields; it is held while the state file is
// read and written, and never while a cancel handle runs. Each recording has a lock of its own, held while a
// chunk is written and while the recording is finished; it may be held while the manager's lock is taken,
// never the reverse. The chunks of one recording must come one call at a time, in their order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "download/progress.hpp"
#include "download/state_file.hpp"
#include "download/task.hpp"
#include "ffmpeg/detect.hpp"
#include "http/stall.hpp"
#include "model/media.hpp"
#include "util/error.hpp"

namespace marrowlight::http {
class Client;
}

namespace marrowlight::download {

struct CaptureRecording;

// The error of every operation given an ID that names no task.
inline constexpr std::string_view kTaskNotFound = "download task not found";

// How a running task is stopped, given when the task is created.
struct CancelHandle {
  // Asks the task's run to stop (typically a util::Context's cancel). Called by Cancel after the manager's
  // lock is released; it may call back into the manager. May be empty.
  std::function<void()> cancel;
  // False: cancel only asks, the run ends the task later ("canceled", "failed" or even "completed"), and
  // Cancel answers the task as "canceling". True: cancel ends the task itself before it returns (recordings
  // are closed and set "canceled" at once), and Cancel answers the task as cancel left it.
  bool endsTaskAtOnce = false;
};

// The file manager command that shows a task's output: program (looked up on the search path) and arguments.
struct FileLocationCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const FileLocationCommand&) const = default;
};

class Manager {
 public:
  struct Options {
    // The download folder; defaultDownloadRoot() when empty. Created (with its parents) by the constructor;
    // a failure is ignored there and shows when a download first needs the folder.
    std::string root;
    // The state file; defaultStatePath(root) when empty.
    std::string statePath;
    // The clock for CreatedAt and UpdatedAt; the system clock when empty.
    std::function<std::chrono::system_clock::time_point()> now;
    // The HTTP client of every transfer; when null the manager makes its own, with a smaller stream buffer
    // than the relay's (kStreamBufferBytes), so that many parallel ranges stay cheap. Must outlive the Manager.
    http::Client* client = nullptr;
    // FFmpeg as found when a recording needs it (subtitles burnt in); ffmpeg::Detect when empty.
    std::function<ffmpeg::Info()> detectFFmpeg;
    // How often running tasks' progress reaches the state file (and other hosts' cancel requests are seen).
    std::chrono::milliseconds flushInterval{1000};
    // How long a transfer of the manager's own client, or FFmpeg reading a playlist, may receive nothing
    // before it fails ("no data received for 60 s"); a slow source that still moves goes on.
    std::chrono::milliseconds stallTimeout{http::kStallTimeout};
  };

  // How long a transfer waits for the response headers of a request (the client's other limits: idle
  // connections close after 60 seconds, a request as a whole has no time limit).
  static constexpr std::chrono::seconds kResponseHeaderTimeout{30};
  // Body bytes each running transfer of the manager's own client buffers (and reads at once).
  static constexpr std::size_t kStreamBufferBytes = 128 * 1024;

  // Builds the manager with the default folder and state file, and loads the state file. Never fails.
  static std::unique_ptr<Manager> New();
  // The same with the given options (tests use a scratch folder and their own clock).
  explicit Manager(Options options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::string& root() const { return root_; }
  const std::string& statePath() const { return statePath_; }
  // This process's ID among the hosts sharing the state file.
  const std::string& hostID() const { return hostID_; }
  http::Client& client() const { return *client_; }
  std::chrono::milliseconds stallTimeout() const { return stallTimeout_; }

  // ---- Public operations (the native host's download actions)

  // Copies of all tasks, newest first; empty when there are none. Both read the state file first when
  // another host changed it (and so may write it, when they find a task whose host is gone).
  std::vector<Task> List();
  // A copy of the task, or nullopt when the ID names none.
  std::optional<Task> Get(const std::string& id);
  // Asks the task to stop. A task that is "queued", "downloading", "merging" or "recording" becomes
  // "canceling" (state file written) and its cancel handle runs; the answer is the task as it stands then
  // (see CancelHandle::endsTaskAtOnce: a recording reads "canceled", its file closed and deleted). Any other
  // task is answered unchanged. "download task not found" when the ID names no task.
  util::Result<Task> Cancel(const std::string& id);
  // Forgets an ended task ("completed", "failed", "canceled"); its file stays on disk, the temporary files
  // of a resumable one go. An unknown ID is not an error. "active download task cannot be removed" for a
  // task in any other state.
  util::Status Remove(const std::string& id);
  // Starts the file manager on the task's folder, with the output file selected where the system can (only
  // for a completed task whose file still exists). Does not wait for it; only a failure to start it is
  // returned. "download task not found" when the ID names no task.
  util::Status OpenFolder(const std::string& id);

  // ---- Recordings of captured media (recording.cpp)

  // Opens a recording of `media` (Kind "capture", CaptureTarget "video"; subtitle fields as
  // validateSubtitleMedia wants them, and FFmpeg present when there are subtitles). Its task ("recording",
  // kind "capture-recording", one thread) has its output chosen at once: "<title>.webm", or "<title>.mp4"
  // when subtitles will be burnt in, free in the download folder; the chunks go to "<output>.part" (0600).
  // TotalBytes is estimated (estimatedCaptureBytes). On error nothing is created.
  util::Result<Task> StartCapture(const model::Media& media);
  // Writes `chunk` at the end of the recording `id` and counts it. An empty chunk writes nothing (the task,
  // or "download task not found"); one above kMaxCaptureChunkBytes is refused ("capture chunk is too large")
  // and the recording goes on. "capture download is not active" when `id` names no open recording. A failed
  // write ends the recording "failed" with the system's message and deletes its file.
  util::Result<Task> AppendCapture(const std::string& id, std::string_view chunk);
  // Closes the recording and puts its file in place (moved, never over an existing file; or re-encoded with
  // the subtitles burnt in, the task "merging" meanwhile, on the calling thread), then the task is
  // "completed". For an ID that names no open recording the answer is the task as it stands (a recording
  // finished before), else "capture download is not active". A failure ends the recording "failed".
  util::Result<Task> FinishCapture(const std::string& id);

  // ---- Task creation (for the start and recording operations)

  // Adds a task built by the caller (Title, Site, Kind, Threads, SubtitleMode and, for a recording, Status
  // "recording"). The manager sets ID (randomID), CreatedAt and UpdatedAt (one reading of the clock),
  // Directory (the download folder), Status "queued" when the caller left it empty, and keeps every other
  // field as given (a new task has them zero). The task goes in front of the list, the state file is
  // written, and a copy is returned. Fails only when no random ID can be made; nothing is added then.
  util::Result<Task> createTask(Task initial, CancelHandle cancel = {});

  // True when a task that is not yet completed, failed or canceled has chosen `path` as its output, so a
  // new task must not choose it too.
  bool isOutputTaken(const std::string& path) const;

  // Chooses the output of task `id` in the download folder (outputPath: "<title><extension>", else
  // "<title> (2)<extension>", ...) and reserves it: "<output>.part" is created (0600, exclusively; a name
  // whose file or reservation exists, here or in another host, is passed over). FilePath is set and the
  // state file written in the same round. Gives the output path.
  util::Result<std::string> reserveOutput(const std::string& id, std::string_view title,
                                          std::string_view extension);

  // ---- Resuming

  // Makes the "failed", resumable task `id` this host's again, "queued", with `cancel` as its handle, and
  // gives its copy. "download task not found"; "download task cannot be resumed" when it is not failed and
  // resumable (or another host took it first).
  util::Result<Task> beginResume(const std::string& id, CancelHandle cancel);
  // Progress, bytes and segments back to zero, for a resumed run that counts again what it has.
  void restartCounts(const std::string& id);
  // Ends a run that failed with `error`: "failed", and with `resumable` its temporaries stay for a resume.
  void failRun(const std::string& id, std::string_view error, bool resumable);
  // Removes what the task `id` left in its folder: its work folder and, unless `keepResumable`, the
  // reservation "<output>.part" and every other name it reserved. For the run's own end.
  void removeTemporaries(const std::string& id, bool keepResumable);
  // The task's work folder ".marrowlight-<id>" in its download folder (not created).
  std::string workFolder(const std::string& id) const;

  // ---- Bookkeeping (background runs). Each does nothing for an unknown ID and refreshes UpdatedAt when it
  // changes the task.

  // Status = state and Error = error (empty clears it). Entering "merging" raises Progress to at least 92. An
  // ended state ("completed", "failed", "canceled") drops the cancel handle. Writes the state file only when
  // `save` is set.
  void setState(const std::string& id, std::string_view state, std::string_view error, bool save);
  // FilePath = path, FileName = its last element. Writes the state file.
  void setOutput(const std::string& id, const std::string& path);
  // Raises Progress to min(percent, 99); a value not above the current one changes nothing.
  void setProgress(const std::string& id, int percent);
  // TotalBytes += bytes; ignored below 1.
  void addTotal(const std::string& id, std::int64_t bytes);
  // DownloadedBytes += bytes; with a known total, Progress rises to DownloadedBytes * 90 / TotalBytes, at
  // most 90 (the end of a transfer is not the end of the task, and sizes can be wrong).
  void addBytes(const std::string& id, std::int64_t bytes);
  // TotalSegments = count, CompletedSegments = 0.
  void setSegments(const std::string& id, int count);
  // CompletedSegments += 1; with a known count, Progress rises to CompletedSegments * 90 / TotalSegments, at
  // most 90.
  void completeSegment(const std::string& id);
  // Status "completed", Progress 100, Error cleared, cancel handle dropped; when the file at FilePath exists,
  // DownloadedBytes and TotalBytes become its size. Writes the state file.
  void finish(const std::string& id);

  // A Progress that reports to the task `id` (addTotal, addBytes, setSegments, completeSegment). It holds a
  // reference to this Manager, which must outlive it.
  std::unique_ptr<Progress> progressFor(std::string id);

  // ---- Defaults and helpers

  // <home>/Downloads/Marrowlight; "<temporary folder>/Marrowlight Downloads" when there is no home folder.
  static std::string defaultDownloadRoot();
  // <local application data>/Marrowlight/downloads.json (LOCALAPPDATA, else XDG_DATA_HOME, else
  // ~/.local/share); ".marrowlight-downloads.json" in `root` when none of these can be found.
  static std::string defaultStatePath(const std::string& root);
  // 18 bytes of the secure random source in unpadded URL-safe Base64: 24 characters.
  static util::Result<std::string> randomID();
  // The file OpenFolder shows: FilePath of a "completed" task when something exists there; else "" (the
  // task's folder is opened instead).
  static std::string fileToShow(const Task& task);
  // The command that shows `file` (may be empty) or else `directory` in the file manager of the operating
  // system named by `platform` (as platform::platformName() gives it): Windows "explorer.exe /select, file"
  // or "explorer.exe directory"; macOS "open -R file" or "open directory"; any other "xdg-open directory".
  static FileLocationCommand fileLocationCommand(std::string_view platform, const std::string& directory,
                                                 const std::string& file);

 private:
  struct Entry {
    Task task;
    CancelHandle cancel;
    // This host runs the task, or ended it and the file does not say so yet: its record here is the one that
    // counts. Other tasks are copies of the file's records.
    bool owned = false;
    // Names this task reserved ("<output>.part"), removed when it ends.
    std::vector<std::string> reservations;
  };

  // Puts the task (its ID made) in front of the table, with its open recording when it has one, and writes
  // the state file. Gives the copy.
  Task addTask(Task initial, CancelHandle cancel, std::shared_ptr<CaptureRecording> recording);
  // The open recording of `id`, or null.
  std::shared_ptr<CaptureRecording> findCapture(const std::string& id) const;
  // A copy of the task without error when it exists; else `error`, or "download task not found".
  util::Result<Task> captureTask(const std::string& id, std::optional<util::Error> error = std::nullopt);
  // Ends the recording as "failed" with `error` ("capture download failed" when none): taken out of the
  // table, its file closed and deleted, the state file written.
  void failCapture(const std::string& id, std::optional<util::Error> error);
  // The same, as "canceled" without an error (Cancel of a recording).
  void cancelCapture(const std::string& id);
  // Takes the recording out of the table, closes and deletes its file, and sets the task's state.
  void endCapture(const std::string& id, std::string_view state, std::string_view error);
  // Puts the closed recording's file in place and records where it went. REQUIRES: recording.mutex held.
  util::Status placeCapture(const std::string& id, CaptureRecording& recording);

  // Reads the state file into the empty table and removes leftovers; called once by the constructor.
  void load();
  // The locks of one round, taken in this order: the state file's lock (none when another process kept it
  // longer than kStateLockWait), then mutex_ for writing.
  struct RoundLocks {
    std::optional<platform::FileLock> file;
    std::unique_lock<std::shared_mutex> lock;
  };
  RoundLocks lockRound();
  // One round: reads the file, merges it with the table and writes the result when it differs. `extra`,
  // when given, runs inside the round after the merge (it may change the table; its argument says whether
  // the file's lock is held) and with true makes the round write. Without the file's lock only `extra` runs
  // (its changes are written by a later round). REQUIRES: `round` held.
  void roundLocked(const RoundLocks& round, const std::function<bool(bool locked)>& extra = {});
  // mutex_ held for writing, the table brought up to date with the file (a round when that found a dead
  // host's task).
  std::unique_lock<std::shared_mutex> refreshed();
  struct MergeOutcome {
    bool ownChanges = false;  // this host's tasks differ from the file's records of them
    bool deadOwners = false;  // the file has running tasks of hosts that are gone
  };
  // Takes the file's tasks in (see the header comment). With `mayInterrupt` a dead host's tasks are marked
  // interrupted (only in a round). REQUIRES: mutex_ held for writing.
  MergeOutcome mergeLocked(std::vector<Task> disk, bool mayInterrupt);
  Task addTaskLocked(Task initial, CancelHandle cancel, std::shared_ptr<CaptureRecording> recording,
                     std::vector<std::string> reservations);
  bool isOutputTakenLocked(const std::string& path) const;

  // Brings the table up to date with the file without writing; true when a round must follow (a dead
  // host's task to mark, a partly unreadable file to write anew). REQUIRES: mutex_ held for writing.
  bool refreshLocked();
  // Marks a task whose owner is gone as interrupted; its temporaries go unless it is resumable.
  void interruptLocked(Task& task);
  // Whether the work folder of `task` holds what a resume needs.
  bool canResume(const Task& task) const;
  // Removes `task`'s work folder and (unless `keepResumable`) its reservation and `extra` names, never one
  // in `claimed`; only when the task's folder is this host's download folder.
  void removeTemporariesOf(const Task& task, const std::vector<std::string>& extra, bool keepResumable,
                           const std::unordered_set<std::string>& claimed) const;
  // The names the other tasks (all but `except`) use: outputs, and the reservations of the running and
  // resumable ones. REQUIRES: mutex_ held.
  std::unordered_set<std::string> claimedNamesLocked(const std::string& except) const;
  // Removes, in the download folder, work folders no task claims and the reservations ended tasks left.
  void sweepLocked();
  // Runs the flusher: a round every flush interval while this host's tasks have unwritten changes or run.
  void flushLoop(std::stop_token stop);
  // Runs the cancel handles a round took over from other hosts' requests.
  void runTakenCancels();
  // The live entry of `id`, or nullptr. REQUIRES: mutex_ held.
  Entry* findLocked(const std::string& id);
  const Entry* findLocked(const std::string& id) const;
  // UpdatedAt = now. REQUIRES: mutex_ held for writing.
  void touchLocked(Task& task);
  // Raises Progress to `percent` (never lowers it); true when it changed.
  static bool raiseProgress(Task& task, int percent);

  const std::string root_;
  const std::string statePath_;
  const std::string hostID_;
  const std::chrono::milliseconds flushInterval_;
  const std::chrono::milliseconds stallTimeout_;
  const std::function<std::chrono::system_clock::time_point()> now_;
  const std::function<ffmpeg::Info()> detectFFmpeg_;
  std::unique_ptr<http::Client> ownClient_;
  http::Client* const client_;

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> tasks_;  // guarded by mutex_
  std::vector<std::string> order_;                // guarded by mutex_; newest first
  // guarded by mutex_: the recordings still open, by task ID
  std::unordered_map<std::string, std::shared_ptr<CaptureRecording>> captures_;
  StateFile stateFile_;                     // guarded by mutex_ (but for lock(), which needs no guard)
  bool dirty_ = false;                      // guarded by mutex_: owned tasks changed since the last write
  std::vector<CancelHandle> takenCancels_;  // guarded by mutex_: cancels other hosts asked for
  std::mutex flushMutex_;
  std::condition_variable_any flushWake_;
  std::jthread flusher_;  // last member: stops first
};

}  // namespace marrowlight::download
