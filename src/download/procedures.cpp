/*
 * Carries out a download task from the choice of its output path to the finished file. A direct
 * file is fetched into "<output>.part", with a journal in the work folder that lets a later run go
 * on from it; split tracks and segments are fetched into the work folder and joined there by
 * FFmpeg. The three paths meet in finalizeTask, which hands the result to finalizeDownloadedFile.
 * Parallel work runs under a child context, so one failure stops its siblings without cancelling
 * the caller's context. The output has to be chosen before fetching starts, and the work folder
 * has to exist before anything is written into it.
 */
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

// The error code overload is used because a destructor must not throw; a failed removal goes
// unreported.
RemoveOnExit::~RemoveOnExit() {
  std::error_code ignored;
  fs::remove_all(platform::utf8Path(path_), ignored);
}

util::Result<std::string> chooseOutput(const TaskRun& run, std::string_view extension) {
  if (run.resume) {
    auto task = run.manager.Get(run.id);
    // The old path is kept only if it fits the extension wanted now. A task that had "a.ts" and
    // now needs ".mp4" goes on to a new reservation.
    if (task && !task->FilePath.empty() && task->FilePath.ends_with(extension)) return task->FilePath;
  }
  return run.manager.reserveOutput(run.id, run.media.Title, extension);
}

// Wraps finalizeDownloadedFile by giving it the work folder and callbacks into the manager. The
// callbacks hold references to `run` and `output`, so they are valid only during this call.
util::Status finalizeTask(const util::Context& ctx, const TaskRun& run, const std::string& input,
                          const std::string& output) {
  auto folder = makeWorkFolder(run);
  if (!folder) return util::fail(folder.error());
  FinalizeSteps steps;
  steps.workFolder = *folder;
  // An empty path tells the finalisation that there is no FFmpeg. Detection runs when the step is
  // called, not when it is set up.
  steps.ffmpeg = [&run] {
    ffmpeg::Info info = run.detectFFmpeg();
    return info.Available ? info.Path : std::string();
  };
  steps.merging = [&run] { run.manager.setState(run.id, "merging", "", false); };
  // Another reservation for the same title, with the extension taken from the present output, dot
  // included.
  steps.nextFreePath = [&run, &output] {
    std::string extension = platform::utf8String(platform::utf8Path(output).extension());
    return run.manager.reserveOutput(run.id, run.media.Title, extension);
  };
  auto placed = finalizeDownloadedFile(ctx, steps, input, output, run.media);
  if (!placed) return util::fail(placed.error());
  // The task already has `output` on record, so only a different final place has to be written.
  if (*placed != output) run.manager.setOutput(run.id, *placed);
  return {};
}

util::Result<std::string> makeWorkFolder(const TaskRun& run) {
  const std::string folder = run.manager.workFolder(run.id);
  const fs::path path = platform::utf8Path(folder);
  std::error_code ec;
  // True only when this call made the folder, so the permissions of one already there are left
  // alone. Just one level is created: the download folder itself must exist.
  if (fs::create_directory(path, ec)) {
    fs::permissions(path, fs::perms::owner_all, ec);
    return folder;
  }
  if (ec) return util::fail(fmt::format("mkdir {}: {}", folder, ec.message()));
  // It was there: a resumed run's, or a second call of this one. Never a link (or junction) to elsewhere.
  if (platform::entryKind(folder) != platform::EntryKind::kDirectory) {
    return util::fail(fmt::format("mkdir {}: a file that is not a folder is in the way", folder));
  }
  return folder;
}

Source sourceOf(const TaskRun& run, const std::string& url) {
  return {url, run.media.Headers, run.media.PageURL};
}

util::Status forEachIndex(const util::Context& parent, std::size_t count, int workers,
                          const std::function<util::Status(const util::Context&, std::size_t)>& job) {
  // Cancelling this child stops the workers but leaves the parent running, so the caller can still
  // tell its own cancellation from a failed job.
  const util::Context ctx = parent.withCancel();
  std::atomic<std::size_t> next{0};
  std::mutex errorMutex;
  std::optional<util::Error> firstError;
  auto worker = [&] {
    // The atomic counter gives each index to one worker. The context is looked at before each job,
    // so after a failure no worker takes up further work; jobs already running have to watch the
    // context themselves.
    for (std::size_t i = next++; i < count && !ctx.done(); i = next++) {
      if (auto done = job(ctx, i); !done) {
        std::lock_guard lock(errorMutex);
        // Later errors are mostly the cancellation caused by the first one, so they must not
        // replace it.
        if (!firstError) firstError = done.error();
        ctx.cancel();  // the other workers stop at once
        return;
      }
    }
  };
  {
    // The jthreads join when this block ends. Until then they use the locals above by reference;
    // afterwards `firstError` can be read without the lock.
    std::vector<std::jthread> pool;
    // No more threads than jobs, and at least one: 8 workers for 3 jobs give 3, and a count of 0
    // gives 1, which finds nothing to do.
    const int threads = std::clamp<int>(workers, 1, static_cast<int>(std::max<std::size_t>(count, 1)));
    // Counting starts at 1 because the calling thread is a worker too.
    for (int w = 1; w < threads; ++w) pool.emplace_back(worker);
    worker();
  }
  ctx.cancel();
  if (firstError) return util::fail(*firstError);
  // Workers stopped by the parent's cancellation leave without an error, so the parent is asked;
  // otherwise a half-done run would pass for a success.
  return parent.err();
}

std::string concatList(const std::vector<std::string>& files) {
  std::string out;
  for (const std::string& file : files) {
    std::string quoted;
    // A backslash does not escape inside single quotes, so the quote is closed, an escaped one
    // written and the quote opened again: it's becomes 'it'\''s'.
    for (char c : file) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    out += "file '" + quoted + "'\n";
  }
  return out;
}

namespace {

// Counts a span's bytes into the journal as well as into the task.
class SpanProgress : public Progress {
 public:
  // Keeps references to the task's progress and the journal, so both must outlive it. Each span
  // gets its own object, whose index tells the journal which span grew.
  SpanProgress(Progress& task, ResumeJournal& journal, std::size_t index)
      : task_(task), journal_(journal), index_(index) {}
  void addTotal(std::int64_t bytes) override { task_.addTotal(bytes); }
  void addBytes(std::int64_t bytes) override {
    task_.addBytes(bytes);
    journal_.advance(index_, bytes);
  }
  void setSegments(int count) override { task_.setSegments(count); }
  void completeSegment() override { task_.completeSegment(); }

 private:
  Progress& task_;
  ResumeJournal& journal_;
  const std::size_t index_;
};

// The interrupted run's record when the source is still the file it was fetching: the same size and
// validators, and a partial file of that size.
std::optional<ResumeRecord> stillValid(const std::optional<ResumeRecord>& previous, const ProbeResult& probed,
                                       const std::string& temporary) {
  if (!previous || previous->kind != "progressive" || previous->spans.empty()) return std::nullopt;
  if (previous->size != probed.size || previous->etag != probed.etag ||
      previous->lastModified != probed.lastModified) {
    return std::nullopt;
  }
  // The file holds every span as far as it is done (one connection grows it as it goes; ranges have it at
  // full length from the start).
  std::error_code ec;
  // On failure file_size returns a meaningless value, so `ec` is tested before `length` is used.
  const auto length = static_cast<std::int64_t>(fs::file_size(platform::utf8Path(temporary), ec));
  if (ec || length > probed.size) return std::nullopt;
  // The spans cover the file from its first byte to its last, one after the other: a record that leaves a
  // gap (damaged, edited) would make a file with a hole in it.
  std::int64_t next = 0;
  // For a size of 100 and spans 0-49 and 50-99, `next` goes 0, 50, 100. A gap, an overlap or a
  // wrong order breaks the chain.
  for (const ResumeSpan& span : previous->spans) {
    if (span.first != next || span.last < span.first || span.last >= probed.size) return std::nullopt;
    // Bytes recorded as done must be in the file: 30 done in a span from 50 need a length of at
    // least 80.
    if (span.done > 0 && span.first + span.done > length) return std::nullopt;
    next = span.last + 1;
  }
  // Catches a record that stops early: 0-49 alone passes the loop but leaves `next` at 50 of 100.
  if (next != probed.size) return std::nullopt;
  return previous;
}

// Fetches the direct file into `temporary`, resumably when the server serves ranges: the spans still
// missing (all of them for a new transfer) over a connection each, the journal keeping the record current.
util::Status fetchDirect(const util::Context& ctx, const TaskRun& run, Progress& progress,
                         const std::string& temporary, const std::string& folder) {
  auto& client = run.manager.client();
  const Source source = sourceOf(run, run.media.URL);
  if (auto url = parseHTTPURL(source.url); !url) return util::fail(url.error());
  auto probed = probe(ctx, client, source);
  if (!probed) return util::fail(probed.error());
  // Without ranges or a known size the file comes over one connection, and no record is kept.
  if (!probed->rangesSupported || probed->size <= 0) {
    // Nothing to go on from later: the server would send the whole file again.
    removeResumeRecord(folder);
    if (probed->size > 0) progress.addTotal(probed->size);
    return downloadSequential(ctx, client, progress, source, probed->size, temporary);
  }
  progress.addTotal(probed->size);
  std::optional<ResumeRecord> record = stillValid(run.resume, *probed, temporary);
  const bool resumed = record.has_value();
  if (!record) {
    record = ResumeRecord{.kind = "progressive",
                          .media = withoutCredentials(run.media),
                          .threads = run.threads,
                          .size = probed->size,
                          .etag = probed->etag,
                          .lastModified = probed->lastModified};
    for (const ByteSpan& span : rangePlan(probed->size, run.threads))
      record->spans.push_back({span.first, span.last, 0});
  } else {
    // Only the media is renewed, as this run may come with another URL. The spans stay as
    // recorded, and their number, not run.threads, sets the connections of a resumed transfer.
    record->media = withoutCredentials(run.media);
  }
  // A resumed run needs the partial file it was checked against, so it must not create an empty
  // one in its place.
  auto file = resumed ? platform::File::openExisting(temporary) : platform::File::openOrCreate(temporary, 0600);
  if (!file) return util::fail(file.error());
  if (!resumed) {
    // A new transfer starts from an empty file; ranges get their whole length first.
    if (auto st = file->setLength(0); !st) return st;
    // Several connections write at their own offsets, so the file has its full length from the
    // start. A single one lets it grow, and its length then shows how far it came.
    if (record->spans.size() > 1) {
      if (auto st = file->setLength(static_cast<std::uint64_t>(probed->size)); !st) return st;
    }
  }
  // Jobs take their starting offsets from this copy, so progress noted in the journal during the
  // transfer cannot move them.
  const std::vector<ResumeSpan> spans = record->spans;
  util::Status fetched;
  {
    // The journal is given the open file, so this block ends its life before the file is closed
    // below.
    ResumeJournal journal(folder, *record, *file, kResumeJournalInterval);
    std::int64_t done = 0;
    for (const ResumeSpan& span : spans) done += span.done;
    // Bytes from the earlier run count at once, as the total above is for the whole file: with 30
    // of 100 done, progress starts at 30.
    if (done > 0) progress.addBytes(done);
    if (!resumed && spans.size() == 1) {
      // One connection as for any small file; its bytes land from offset 0 on, as the span's.
      SpanProgress counted(progress, journal, 0);
      bool decoded = false;
      fetched = downloadSequential(ctx, client, counted, source, probed->size, temporary, &decoded);
      if (decoded) journal.forget();
    } else {
      fetched = forEachIndex(ctx, spans.size(), static_cast<int>(spans.size()),
                             [&](const util::Context& c, std::size_t i) -> util::Status {
                               const ResumeSpan& span = spans[i];
                               // For span 0-49, 50 bytes done give 50 > 49 and nothing is left to
                               // fetch; with 30 done the request is for 30-49.
                               if (span.first + span.done > span.last) return {};
                               SpanProgress counted(progress, journal, i);
                               return downloadRange(c, client, counted, source, *file, span.first + span.done,
                                                    span.last);
                             });
    }
  }
  // Closing can bring up a late write error, so its result counts too, but a failed fetch is
  // reported first.
  util::Status closed = file->close();
  if (!fetched) return fetched;
  return closed;
}

}  // namespace

util::Status downloadProgressive(const util::Context& ctx, const TaskRun& run) {
  const std::string extension =
      proxy::hasSubtitles(run.media) ? ".mp4" : extensionFor(run.media.URL, run.media.ContentType);
  auto output = chooseOutput(run, extension);
  if (!output) return util::fail(output.error());
  // The same name that claimPartFile creates, so the data goes into the reservation itself.
  const std::string temporary = *output + ".part";
  // No RemoveOnExit here: the folder holds the resume record, which must outlast a failed or
  // interrupted run.
  auto folder = makeWorkFolder(run);
  if (!folder) return util::fail(folder.error());
  auto progress = run.manager.progressFor(run.id);
  if (auto fetched = fetchDirect(ctx, run, *progress, temporary, *folder); !fetched) return fetched;
  return finalizeTask(ctx, run, temporary, *output);
}

util::Status downloadSplit(const util::Context& parent, const TaskRun& run) {
  if (!run.media.Video || !run.media.Audio) return util::fail("video and audio tracks are incomplete");
  // Looked for before the output is chosen, so a run that cannot merge reserves no name and
  // fetches nothing.
  const ffmpeg::Info ffmpeg = run.detectFFmpeg();
  if (!ffmpeg.Available) return util::fail("this video requires the FFmpeg compatibility component");
  auto output = chooseOutput(run, ".mp4");
  if (!output) return util::fail(output.error());
  auto folder = makeWorkFolder(run);
  if (!folder) return util::fail(folder.error());
  // Declared before the track thread, so that thread has been joined by the time the folder goes.
  // The finalisation in the last return also runs before the removal.
  RemoveOnExit cleanup(*folder);
  const util::Context ctx = parent.withCancel();
  // The two tracks share the task's threads: 8 give 4 each, and 1 still gives each track one.
  const int threads = std::max(1, run.threads / 2);
  const std::string video = *folder + "/video.part";
  const std::string audio = *folder + "/audio.part";
  auto progress = run.manager.progressFor(run.id);
  // Each track writes only its own element, so no lock is needed; they are read after the join.
  util::Status results[2];
  auto track = [&](int i, const std::string& url, const std::string& file) {
    results[i] = downloadHTTP(ctx, run.manager.client(), *progress, sourceOf(run, url), threads, file);
    if (!results[i]) ctx.cancel();  // the other track stops at once
  };
  {
    // Video runs on its own thread and audio on this one. The end of the block waits for the video
    // track.
    std::jthread videoTrack(track, 0, run.media.Video->URL, video);
    track(1, run.media.Audio->URL, audio);
  }
  ctx.cancel();
  // The first failure, not the cancellation it caused in the other track.
  for (const util::Status& r : results) {
    // If audio fails and video is cancelled by it, the video result is passed over and the audio
    // error returned. When the parent itself is done, a cancellation is the true cause and is
    // returned.
    if (!r && !(r.error().is(util::ErrorKind::kCanceled) && !parent.done())) return r;
  }
  // Only cancellations without a known cause get this far, and they must not count as success.
  for (const util::Status& r : results) {
    if (!r) return r;
  }
  run.manager.setState(run.id, "merging", "", false);
  const std::string merged = *folder + "/merged.mp4";
  // Uses `parent`, because `ctx` was cancelled above. The maps take the first video stream of
  // input 0 and the first audio stream of input 1, so the order of the inputs matters; the streams
  // are copied, not encoded again.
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
  // A single segment needs no joining here, so it may go on without FFmpeg.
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
  // The names must match those downloadSegmentURLs writes. Building them by index puts the list in
  // playing order, whatever order the fetches ended in.
  for (std::size_t i = 0; i < segments.size(); ++i)
    files.push_back(fmt::format("{}/{:06d}.segment", *folder, i));
  if (segments.size() == 1) return finalizeTask(ctx, run, files.front(), *output);
  run.manager.setState(run.id, "merging", "", false);
  const std::string list = *folder + "/concat.txt";
  if (auto s = platform::replaceFile(list, concatList(files), {.mode = 0600}); !s) return s;
  const std::string merged = *folder + "/merged.mp4";
  // By default the concat demuxer refuses absolute paths in a list; "-safe 0" admits them.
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
        // Index 7 becomes "000007.segment". Each job has its own file, so the workers do not get
        // in each other's way.
        const std::string file = fmt::format("{}/{:06d}.segment", folder, i);
        auto fetched =
            downloadSequential(c, run.manager.client(), progress, sourceOf(run, segments[i].URL), 0, file);
        if (!fetched) return fetched;
        // Counted only after the whole segment has arrived, so a failed one does not show as
        // complete.
        progress.completeSegment();
        return {};
      });
}

}  // namespace marrowlight::download
