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
#include <string>
#include <vector>

#include "download/manager.hpp"
#include "download/progress.hpp"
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
};

util::Status downloadProgressive(const util::Context& ctx, const TaskRun& run);
util::Status downloadSplit(const util::Context& ctx, const TaskRun& run);
util::Status downloadSegments(const util::Context& ctx, const TaskRun& run);

// Fetches every segment into "%06d.segment" in `folder` with up to `workers` at once, in index order, each
// counted into the task's totals and segments. The first error cancels the others and is returned.
util::Status downloadSegmentURLs(const util::Context& ctx, const TaskRun& run, Progress& progress,
                                 const std::vector<model::Segment>& segments, const std::string& folder,
                                 int workers);

// The lines of FFmpeg's concat list for `files`: "file '<path>'" with every "'" written as "'\''".
std::string concatList(const std::vector<std::string>& files);

}  // namespace marrowlight::download
