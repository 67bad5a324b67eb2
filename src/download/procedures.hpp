// The download procedures of direct files, split tracks and segment lists: each chooses the output path,
// fetches into temporary files in the download folder, joins with FFmpeg where needed and ends with the
// finalisation (finalize.hpp). No temporary file outlives a procedure, whatever its outcome.
//
// Files in the download folder: "<output>.part" (a direct file), and the work folder ".marrowlight-<task ID>"
// holding "video.part", "audio.part", "%06d.segment", "concat.txt" and "merged.mp4".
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
};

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

// Held while an output path is chosen and recorded, so that two tasks of one title never take the same name.
extern std::mutex outputChoice;

// A free output path for the task's title with `extension`, recorded as the task's output. Chosen one task
// at a time, so that two tasks of one title never take the same name.
util::Result<std::string> chooseOutput(const TaskRun& run, std::string_view extension);
// finalizeDownloadedFile for the task, recording where the file really ended.
util::Status finalizeTask(const util::Context& ctx, const TaskRun& run, const std::string& input,
                          const std::string& output);
// The task's work folder ".marrowlight-<id>" in the download folder, created.
util::Result<std::string> makeWorkFolder(const TaskRun& run);
// `url` fetched for the task's page, with its headers.
Source sourceOf(const TaskRun& run, const std::string& url);

// The lines of FFmpeg's concat list for `files`: "file '<path>'" with every "'" written as "'\''".
std::string concatList(const std::vector<std::string>& files);

}  // namespace marrowlight::download
