// The download procedures of direct files, split tracks and segment lists: each reserves the output path,
// fetches into temporary files in the download folder, joins with FFmpeg where needed and ends with the
// finalisation (finalize.hpp). The run that called them (start.hpp) removes the temporary files when it
// ends, except those of a resumable run that failed or was interrupted.
//
// Files in the download folder: "<output>.part" (the reservation of the output; a direct file's data), and
// the private work folder ".marrowlight-<task ID>" (0700) holding "resume.json" (a direct file from a server
// with ranges: resume.hpp), "video.part", "audio.part", "%06d.segment", "concat.txt", "merged.mp4",
// "captions.srt" and FFmpeg's "partial.mp4".
//
// Thread safety: procedures of different tasks run at once; they share only the Manager.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "download/manager.hpp"
#include "download/progress.hpp"
#include "download/resume.hpp"
#include "download/transfer.hpp"
#include "ffmpeg/detect.hpp"
#include "model/media.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace marrowlight::download {

// One task's background run: its manager, ID, thread count (1-16) and media.
struct TaskRun {
  Manager& manager;
  std::string id;
  int threads = 8;
  model::Media media;
  // FFmpeg as found when a step needs it.
  std::function<ffmpeg::Info()> detectFFmpeg;
  // The text at media.URL when the start already fetched it (an HLS playlist).
  std::optional<std::string> fetched{};
  // The record of the interrupted run this one resumes (its output is already reserved).
  std::optional<ResumeRecord> resume{};
};

// How often a ranged transfer's resume record is brought up to date.
inline constexpr std::chrono::milliseconds kResumeJournalInterval{200};

util::Status downloadProgressive(const util::Context& ctx, const TaskRun& run);
util::Status downloadSplit(const util::Context& ctx, const TaskRun& run);
util::Status downloadSegments(const util::Context& ctx, const TaskRun& run);

// Fetches every segment into "%06d.segment" in `folder` with up to `workers` at once, in index order, each
// counted into the task's totals and segments. The first error cancels the others and is returned.
util::Status downloadSegmentURLs(const util::Context& ctx, const TaskRun& run, Progress& progress,
                                 const std::vector<model::Segment>& segments, const std::string& folder,
                                 int workers);

// Runs job(ctx, i) for every i in [0, count) on up to `workers` threads (the caller's among them), taking
// indices in order. The first failure cancels the context the other jobs see and is returned; else the
// parent's error (none after a normal end).
util::Status forEachIndex(const util::Context& parent, std::size_t count, int workers,
                          const std::function<util::Status(const util::Context&, std::size_t)>& job);

// Steps the procedures share.

// Removes a file or folder (with everything in it) when the procedure ends, whichever way.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit();
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

// A free output path for the task's title with `extension`, reserved and recorded as the task's output
// (Manager::reserveOutput). A resumed run keeps the output it had.
util::Result<std::string> chooseOutput(const TaskRun& run, std::string_view extension);
// finalizeDownloadedFile for the task, recording where the file really ended.
util::Status finalizeTask(const util::Context& ctx, const TaskRun& run, const std::string& input,
                          const std::string& output);
// The task's private work folder ".marrowlight-<id>" in its download folder: created (0700), or the one an
// interrupted run left (a real folder; a link there is refused).
util::Result<std::string> makeWorkFolder(const TaskRun& run);
// `url` fetched for the task's page, with its headers.
Source sourceOf(const TaskRun& run, const std::string& url);

// The lines of FFmpeg's concat list for `files`: "file '<path>'" with every "'" written as "'\''".
std::string concatList(const std::vector<std::string>& files);

}  // namespace marrowlight::download
