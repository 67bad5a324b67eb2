/*
 * Turns a request to save a media into a task and a background thread that carries it through.
 * Start checks the media and, for a direct file or a playlist, that the source can be reached;
 * Resume takes the source from the kept record instead. Both hand a TaskRun to launch, and run
 * picks the procedure by kind and records the outcome in the manager. One cancellable context
 * links the manager's cancel handle, the thread and the entry in runs_. closing_ tells the
 * destructor's cancel from the user's.
 */
#include "download/start.hpp"

#include <nlohmann/json.hpp>

#include "download/finalize.hpp"
#include "download/hls.hpp"
#include "download/naming.hpp"
#include "download/procedures.hpp"
#include "download/resume.hpp"
#include "download/transfer.hpp"
#include "util/guarded.hpp"
#include "util/strings.hpp"

namespace marrowlight::download {


util::Result<model::Media> downloadableMedia(const model::Media& input) {
  if (auto s = validateSubtitleMedia(input); !s) return util::fail(s.error());
  model::Media media = input;
  // Rewritten before the kinds are checked, so that the task record and the choice of procedure
  // see only "hls".
  if (media.Kind == "hls-transcode") media.Kind = "hls";
  if (media.Kind == "hls" || media.Kind == "progressive") {
    if (auto u = parseHTTPURL(media.URL); !u) return util::fail(u.error());
    return media;
  }
  if (media.Kind == "split") {
    if (!media.Video || !media.Audio) return util::fail("video and audio tracks are incomplete");
    return media;
  }
  if (media.Kind == "segments") {
    if (media.Segments.empty() || media.Segments.size() > 10000)
      return util::fail("video segment list is invalid");
    return media;
  }
  if (media.Kind == "capture") return util::fail("browser capture must use the shared capture receiver");
  return util::fail("this video source cannot be saved");
}

util::Result<std::optional<std::string>> preflight(const util::Context& ctx, http::Client& client,
                                                   const model::Media& media) {
  const Source source{media.URL, media.Headers, media.PageURL};
  if (media.Kind == "hls") {
    auto playlist = fetchSmall(ctx, client, source, kPlaylistLimit);
    if (!playlist) return util::fail(playlist.error());
    return std::optional<std::string>(std::move(*playlist));
  }
  if (media.Kind == "progressive") {
    // The probe's answer is used only as proof. Success then returns an empty optional, which the
    // caller must tell apart from an error.
    auto probed = probe(ctx, client, source);
    if (!probed) return util::fail(probed.error());
  }
  return std::optional<std::string>();
}

// For example, 0 becomes 8, 5 stays 5 and 40 becomes 16.
int threadCount(int requested) {
  if (requested < 1) return 8;
  return std::min(requested, 16);
}

Downloads::Downloads(Manager& manager, std::function<ffmpeg::Info()> detectFFmpeg)
    : manager_(manager), detectFFmpeg_(std::move(detectFFmpeg)) {}

Downloads::~Downloads() {
  // Set before cancelling: run reads it once its procedure has returned canceled, and would
  // otherwise take the exit for the user's cancel and drop resumable work.
  closing_ = true;
  std::list<Run> runs;
  {
    std::lock_guard lock(mutex_);
    // The runs are taken out under the lock but joined without it, since each thread needs mutex_
    // for its last step and a join holding it would never end. Swapping a list keeps its nodes in
    // place, so the reference each thread has to its Run stays valid.
    runs.swap(runs_);
  }
  // All runs are cancelled before the first join, so that they wind down side by side.
  for (Run& r : runs) r.context.cancel();
  for (Run& r : runs) {
    if (r.thread.joinable()) r.thread.join();
  }
}

void Downloads::reapLocked() {
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (it->ended) {
      // `ended` is set under mutex_ as the thread's last step, so with the mutex held here the
      // join has next to nothing left to wait for.
      it->thread.join();
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
}

util::Result<Task> Downloads::Start(const model::Media& input, int requested) {
  auto media = downloadableMedia(input);
  if (!media) return util::fail(media.error());
  std::optional<std::string> playlist;
  if (media->Kind == "progressive" || media->Kind == "hls") {
    const util::Context check = util::Context::background().withTimeout(kPreflightDeadline);
    auto reached = preflight(check, manager_.client(), *media);
    if (!reached) {
      return util::fail(util::Error::app("DOWNLOAD_SOURCE_UNREACHABLE",
                                         "本机伴侣无法连接当前视频源，Reelstash 未改变来源或降级为浏览器采集",
                                         util::Json(reached.error().text())));
    }
    playlist = std::move(*reached);
  }
  const int threads = threadCount(requested);
  Task initial;
  const std::string_view title = util::trimSpace(media->Title);
  initial.Title = title.empty() ? std::string(kDefaultTitle) : capText(title, kMaxTitleBytes);
  initial.Site = media->Site;
  initial.Kind = media->Kind;
  initial.Threads = threads;
  initial.SubtitleMode = media->SubtitleMode;
  const util::Context ctx = util::Context::background().withCancel();
  auto task = manager_.createTask(std::move(initial), CancelHandle{[ctx] { ctx.cancel(); }});
  if (!task) return util::fail(task.error());
  launch(ctx, TaskRun{manager_, task->ID, threads, *media, detectFFmpeg_, std::move(playlist)});
  return task;
}

util::Result<Task> Downloads::Resume(const std::string& id,
                                     const std::optional<std::map<std::string, std::string>>& headers) {
  auto current = manager_.Get(id);
  if (!current) return util::fail(std::string(kTaskNotFound));
  auto record = readResumeRecord(manager_.workFolder(id));
  if (!record || !current->Resumable) return util::fail("download task cannot be resumed");
  model::Media media = record->media;
  // The page's headers as the extension sends them now (its cookies among them); the record has none.
  if (headers) media.Headers = headers;
  const util::Context ctx = util::Context::background().withCancel();
  // The record is read and checked before this call, so a task without a usable one is refused
  // before its state is touched.
  auto task = manager_.beginResume(id, CancelHandle{[ctx] { ctx.cancel(); }});
  if (!task) return util::fail(task.error());
  manager_.restartCounts(id);
  TaskRun run{manager_, id, threadCount(record->threads), std::move(media), detectFFmpeg_};
  run.resume = std::move(*record);
  launch(ctx, std::move(run));
  return task;
}

void Downloads::launch(const util::Context& ctx, TaskRun taskRun) {
  // Held until r.thread is assigned. Even a run that ends at once must wait for the mutex before
  // it sets `ended`, so reapLocked cannot meet an ended run whose thread is not yet there to join.
  // The reference r stays valid as runs_ grows because list elements do not move.
  std::lock_guard lock(mutex_);
  reapLocked();
  Run& r = runs_.emplace_back();
  r.context = ctx;
  r.thread = std::thread([this, ctx, t = std::move(taskRun), &r] {
    util::guarded("download run", [&] { run(ctx, t); });
    std::lock_guard done(mutex_);
    r.ended = true;
  });
}

void Downloads::run(const util::Context& ctx, const TaskRun& task) {
  const std::string& id = task.id;
  const model::Media& media = task.media;
  manager_.setState(id, "downloading", "", true);
  util::Status result;
  if (media.Kind == "progressive") {
    result = downloadProgressive(ctx, task);
  } else if (media.Kind == "split") {
    result = downloadSplit(ctx, task);
  } else if (media.Kind == "segments") {
    result = downloadSegments(ctx, task);
  } else if (media.Kind == "hls") {
    result = downloadHLS(ctx, task);
  } else {
    result = util::fail("unsupported download source");
  }
  // The temporaries go before the end is recorded, so that a task seen ended has nothing left behind.
  if (result) {
    manager_.removeTemporaries(id, false);
    manager_.finish(id);
    return;
  }
  const bool canceled = result.error().is(util::ErrorKind::kCanceled);
  if (canceled && !closing_) {
    // The user's cancel: nothing of the task is kept.
    manager_.removeTemporaries(id, false);
    manager_.setState(id, "canceled", "", true);
    return;
  }
  // Interrupted by the host's exit: what was fetched stays when the run can go on from it. A failure
  // leaves nothing (the disk was full, the source went away: starting again is the way on).
  const bool resumable = canceled && (media.Kind == "progressive" || media.Kind == "hls") &&
                         readResumeRecord(manager_.workFolder(id)).has_value();
  // For example, a "split" run cancelled by the exit is not resumable: its temporaries go and it
  // is recorded with kInterruptedError. An "hls" run with a readable record is marked resumable,
  // with the same message. A run that failed by itself gets its own error text and is not
  // resumable.
  manager_.removeTemporaries(id, resumable);
  manager_.failRun(id, canceled ? std::string(kInterruptedError) : result.error().text(), resumable);
}

}  // namespace marrowlight::download
