// Starting downloads: the checks on a media the extension wants saved, a quick proof that a direct file or a
// playlist can be reached, the task record, and the task's background run, which hands the task to its
// procedure by kind and records how it ended.
//
// Thread safety: Start and Resume may be called from any thread; each run is a thread of its own. The
// destructor stops every run still going and waits for them: their tasks read "failed" with the message of
// a download the last exit interrupted, resumable where they can go on, and the temporary files of the
// others go.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "download/manager.hpp"
#include "download/procedures.hpp"
#include "ffmpeg/detect.hpp"
#include "model/media.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace marrowlight::download {

// How long the reachability check of a direct file or a playlist may take.
inline constexpr auto kPreflightDeadline = std::chrono::seconds(8);

// The media if it can be saved, with "hls-transcode" made "hls": subtitle fields valid, a known kind
// ("progressive", "hls", "split", "segments"), its address or tracks or segments present.
util::Result<model::Media> downloadableMedia(const model::Media& media);
// Proves within `ctx` that a direct file (probe) or a playlist (fetched, at most 5 MiB) can be reached.
// Gives the playlist's text, so that the download need not fetch it again (else nullopt).
util::Result<std::optional<std::string>> preflight(const util::Context& ctx, http::Client& client,
                                                   const model::Media& media);
// A requested thread count made 1-16 (below 1: 8).
int threadCount(int requested);

class Downloads {
 public:
  Downloads(Manager& manager, std::function<ffmpeg::Info()> detectFFmpeg);
  ~Downloads();
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  // Checks the media, proves a direct file or playlist reachable ("DOWNLOAD_SOURCE_UNREACHABLE" with the
  // reason as details when not), creates the task ("queued") and starts its run. Nothing is created on error.
  util::Result<Task> Start(const model::Media& media, int threads);
  // Goes on with the "failed", resumable task `id` where its run stopped: a direct file fetches the ranges
  // still missing (from zero when the source's size, ETag or Last-Modified changed), an HLS save the
  // segments still missing (all of them when the playlist's segments changed). `headers`, when given, are
  // the page's request headers for the transfer (the kept record has no Cookie or Authorization). "download
  // task not found"; "download task cannot be resumed".
  util::Result<Task> Resume(const std::string& id,
                            const std::optional<std::map<std::string, std::string>>& headers);

 private:
  struct Run {
    util::Context context;
    std::thread thread;
    bool ended = false;  // guarded by mutex_
  };
  void launch(const util::Context& ctx, TaskRun run);
  void run(const util::Context& ctx, const TaskRun& task);
  // Joins the runs that have ended. REQUIRES: mutex_ held.
  void reapLocked();

  Manager& manager_;
  std::function<ffmpeg::Info()> detectFFmpeg_;
  std::atomic<bool> closing_{false};
  std::mutex mutex_;
  std::list<Run> runs_;  // guarded by mutex_
};

}  // namespace marrowlight::download
