#include "download/start.hpp"

#include <nlohmann/json.hpp>

#include "download/finalize.hpp"
#include "download/hls.hpp"
#include "download/naming.hpp"
#include "download/procedures.hpp"
#include "download/transfer.hpp"
#include "util/guarded.hpp"
#include "util/strings.hpp"

namespace marrowlight::download {


util::Result<model::Media> downloadableMedia(const model::Media& input) {
  if (auto s = validateSubtitleMedia(input); !s) return util::fail(s.error());
  model::Media media = input;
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
    auto probed = probe(ctx, client, source);
    if (!probed) return util::fail(probed.error());
  }
  return std::optional<std::string>();
}

int threadCount(int requested) {
  if (requested < 1) return 8;
  return std::min(requested, 16);
}

Downloads::Downloads(Manager& manager, std::function<ffmpeg::Info()> detectFFmpeg)
    : manager_(manager), detectFFmpeg_(std::move(detectFFmpeg)) {}

Downloads::~Downloads() {
  closing_ = true;
  std::list<Run> runs;
  {
    std::lock_guard lock(mutex_);
    runs.swap(runs_);
  }
  for (Run& r : runs) r.context.cancel();
  for (Run& r : runs) {
    if (r.thread.joinable()) r.thread.join();
  }
}

void Downloads::reapLocked() {
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (it->ended) {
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
  initial.Title = title.empty() ? std::string(kDefaultTitle) : std::string(title);
  initial.Site = media->Site;
  initial.Kind = media->Kind;
  initial.Threads = threads;
  initial.SubtitleMode = media->SubtitleMode;
  const util::Context ctx = util::Context::background().withCancel();
  auto task = manager_.createTask(std::move(initial), CancelHandle{[ctx] { ctx.cancel(); }});
  if (!task) return util::fail(task.error());
  std::lock_guard lock(mutex_);
  reapLocked();
  Run& r = runs_.emplace_back();
  r.context = ctx;
  r.thread = std::thread([this, ctx, id = task->ID, threads, m = *media, p = std::move(playlist), &r] {
    util::guarded("download run", [&] { run(ctx, id, threads, m, p); });
    std::lock_guard done(mutex_);
    r.ended = true;
  });
  return task;
}

void Downloads::run(const util::Context& ctx, const std::string& id, int threads, const model::Media& media,
                    std::optional<std::string> playlist) {
  manager_.setState(id, "downloading", "", true);
  const TaskRun task{manager_, id, threads, media, detectFFmpeg_, std::move(playlist)};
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
  if (result) {
    manager_.finish(id);
  } else if (result.error().is(util::ErrorKind::kCanceled) && closing_) {
    manager_.setState(id, "failed", kInterruptedError, true);
  } else if (result.error().is(util::ErrorKind::kCanceled)) {
    manager_.setState(id, "canceled", "", true);
  } else {
    manager_.setState(id, "failed", result.error().text(), true);
  }
}

}  // namespace marrowlight::download
