#include "download/procedures.hpp"

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "download/finalize.hpp"
#include "download/naming.hpp"
#include "download/transfer.hpp"
#include "platform/files.hpp"
#include "proxy/subtitle.hpp"

namespace marrowlight::download {

namespace fs = std::filesystem;

// Output paths are chosen one at a time.
std::mutex outputChoice;

RemoveOnExit::~RemoveOnExit() {
  std::error_code ignored;
  fs::remove_all(platform::utf8Path(path_), ignored);
}

util::Result<std::string> chooseOutput(const TaskRun& run, std::string_view extension) {
  std::lock_guard lock(outputChoice);
  auto path = outputPath(run.manager.root(), run.media.Title, extension,
                         [&run](const std::string& p) { return run.manager.isOutputTaken(p); });
  if (!path) return util::fail(path.error());
  run.manager.setOutput(run.id, *path);
  return path;
}

util::Status finalizeTask(const util::Context& ctx, const TaskRun& run, const std::string& input,
                          const std::string& output) {
  FinalizeSteps steps;
  steps.folder = run.manager.root();
  steps.taskID = run.id;
  steps.ffmpeg = [&run] {
    ffmpeg::Info info = run.detectFFmpeg();
    return info.Available ? info.Path : std::string();
  };
  steps.merging = [&run] { run.manager.setState(run.id, "merging", "", false); };
  steps.nextFreePath = [&run, &output] {
    std::string extension = platform::utf8String(platform::utf8Path(output).extension());
    return chooseOutput(run, extension);
  };
  auto placed = finalizeDownloadedFile(ctx, steps, input, output, run.media);
  if (!placed) return util::fail(placed.error());
  if (*placed != output) run.manager.setOutput(run.id, *placed);
  return {};
}

util::Result<std::string> makeWorkFolder(const TaskRun& run) {
  const std::string folder = platform::utf8String(platform::utf8Path(run.manager.root()) /
                                                  platform::utf8Path(".marrowlight-" + run.id));
  std::error_code ec;
  fs::create_directories(platform::utf8Path(folder), ec);
  if (ec) return util::fail(fmt::format("mkdir {}: {}", folder, ec.message()));
  return folder;
}

Source sourceOf(const TaskRun& run, const std::string& url) {
  return {url, run.media.Headers, run.media.PageURL};
}

util::Status forEachIndex(const util::Context& parent, std::size_t count, int workers,
                          const std::function<util::Status(const util::Context&, std::size_t)>& job) {
  const util::Context ctx = parent.withCancel();
  std::atomic<std::size_t> next{0};
  std::mutex errorMutex;
  std::optional<util::Error> firstError;
  auto worker = [&] {
    for (std::size_t i = next++; i < count && !ctx.done(); i = next++) {
      if (auto done = job(ctx, i); !done) {
        std::lock_guard lock(errorMutex);
        if (!firstError) firstError = done.error();
        ctx.cancel();  // the other workers stop at once
        return;
      }
    }
  };
  {
    std::vector<std::jthread> pool;
    const int threads = std::clamp<int>(workers, 1, static_cast<int>(std::max<std::size_t>(count, 1)));
    for (int w = 1; w < threads; ++w) pool.emplace_back(worker);
    worker();
  }
  ctx.cancel();
  if (firstError) return util::fail(*firstError);
  return parent.err();
}

std::string concatList(const std::vector<std::string>& files) {
  std::string out;
  for (const std::string& file : files) {
    std::string quoted;
    for (char c : file) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    out += "file '" + quoted + "'\n";
  }
  return out;
}

util::Status downloadProgressive(const util::Context& ctx, const TaskRun& run) {
  const std::string extension =
      proxy::hasSubtitles(run.media) ? ".mp4" : extensionFor(run.media.URL, run.media.ContentType);
  auto output = chooseOutput(run, extension);
  if (!output) return util::fail(output.error());
  const std::string temporary = *output + ".part";
  RemoveOnExit cleanup(temporary);
  auto progress = run.manager.progressFor(run.id);
  auto fetched = downloadHTTP(ctx, run.manager.client(), *progress, sourceOf(run, run.media.URL), run.threads,
                              temporary);
  if (!fetched) return fetched;
  return finalizeTask(ctx, run, temporary, *output);
}

util::Status downloadSplit(const util::Context& parent, const TaskRun& run) {
  if (!run.media.Video || !run.media.Audio) return util::fail("video and audio tracks are incomplete");
  const ffmpeg::Info ffmpeg = run.detectFFmpeg();
  if (!ffmpeg.Available) return util::fail("this video requires the FFmpeg compatibility component");
  auto output = chooseOutput(run, ".mp4");
  if (!output) return util::fail(output.error());
  auto folder = makeWorkFolder(run);
  if (!folder) return util::fail(folder.error());
  RemoveOnExit cleanup(*folder);
  const util::Context ctx = parent.withCancel();
  const int threads = std::max(1, run.threads / 2);
  const std::string video = *folder + "/video.part";
  const std::string audio = *folder + "/audio.part";
  auto progress = run.manager.progressFor(run.id);
  util::Status results[2];
  auto track = [&](int i, const std::string& url, const std::string& file) {
    results[i] = downloadHTTP(ctx, run.manager.client(), *progress, sourceOf(run, url), threads, file);
    if (!results[i]) ctx.cancel();  // the other track stops at once
  };
  {
    std::jthread videoTrack(track, 0, run.media.Video->URL, video);
    track(1, run.media.Audio->URL, audio);
  }
  ctx.cancel();
  // The first failure, not the cancellation it caused in the other track.
  for (const util::Status& r : results) {
    if (!r && !(r.error().is(util::ErrorKind::kCanceled) && !parent.done())) return r;
  }
  for (const util::Status& r : results) {
    if (!r) return r;
  }
  run.manager.setState(run.id, "merging", "", false);
  const std::string merged = *folder + "/merged.mp4";
  auto joined = runFFmpeg(parent, ffmpeg.Path,
                          {"-i", video, "-i", audio, "-map", "0:v:0", "-map", "1:a:0", "-c", "copy",
                           "-movflags", "+faststart", merged});
  if (!joined) return joined;
  return finalizeTask(parent, run, merged, *output);
}

util::Status downloadSegments(const util::Context& ctx, const TaskRun& run) {
  const auto& segments = run.media.Segments;
  if (segments.empty()) return util::fail("video segment list is empty");
  const ffmpeg::Info ffmpeg = run.detectFFmpeg();
  if (segments.size() > 1 && !ffmpeg.Available) {
    return util::fail("segmented video requires the FFmpeg compatibility component");
  }
  auto output = chooseOutput(run, ".mp4");
  if (!output) return util::fail(output.error());
  auto folder = makeWorkFolder(run);
  if (!folder) return util::fail(folder.error());
  RemoveOnExit cleanup(*folder);
  auto progress = run.manager.progressFor(run.id);
  progress->setSegments(static_cast<int>(segments.size()));
  if (auto s = downloadSegmentURLs(ctx, run, *progress, segments, *folder, run.threads); !s) return s;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < segments.size(); ++i)
    files.push_back(fmt::format("{}/{:06d}.segment", *folder, i));
  if (segments.size() == 1) return finalizeTask(ctx, run, files.front(), *output);
  run.manager.setState(run.id, "merging", "", false);
  const std::string list = *folder + "/concat.txt";
  if (auto s = platform::replaceFile(list, concatList(files), {.mode = 0600}); !s) return s;
  const std::string merged = *folder + "/merged.mp4";
  auto joined =
      runFFmpeg(ctx, ffmpeg.Path,
                {"-f", "concat", "-safe", "0", "-i", list, "-c", "copy", "-movflags", "+faststart", merged});
  if (!joined) return joined;
  return finalizeTask(ctx, run, merged, *output);
}

util::Status downloadSegmentURLs(const util::Context& ctx, const TaskRun& run, Progress& progress,
                                 const std::vector<model::Segment>& segments, const std::string& folder,
                                 int workers) {
  return forEachIndex(
      ctx, segments.size(), workers, [&](const util::Context& c, std::size_t i) -> util::Status {
        const std::string file = fmt::format("{}/{:06d}.segment", folder, i);
        auto fetched =
            downloadSequential(c, run.manager.client(), progress, sourceOf(run, segments[i].URL), 0, file);
        if (!fetched) return fetched;
        progress.completeSegment();
        return {};
      });
}

}  // namespace marrowlight::download
