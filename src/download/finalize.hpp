// The last step of every download: the finished intermediate file becomes the output file, either moved
// into place or, when the extension asked for subtitles, re-encoded by FFmpeg with them drawn into the
// picture. Also the one way the download manager runs FFmpeg.
//
// FFmpeg writes only inside the task's private work folder (".marrowlight-<id>", 0700, made by the
// caller): nothing there can be a link someone planted beside the output.
//
// Thread safety: stateless; each task uses its own work folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "model/media.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace marrowlight::download {

// Checks SubtitleText (at most proxy::kMaxSubtitleBytes, untrimmed) and SubtitleMode (trimmed: "original" or
// "bilingual", or empty with no text). Plain English messages; the size is tested first.
util::Status validateSubtitleMedia(const model::Media& media);
// The subtitle file of a task: "captions.srt" (0600) in its work folder `folder`. `remove` deletes it
// (safe to call more than once).
struct SubtitleFile {
  std::string path;
  std::function<void()> remove;
};
util::Result<SubtitleFile> writeSubtitleFile(const std::string& folder, const std::string& text);

// "-vf", the subtitles filter with the fixed style, and the libx264 (medium, CRF 20, yuv420p) and AAC
// (192k) encoder arguments: 14 in all.
std::vector<std::string> subtitleEncodeArgs(const std::string& subtitlePath);

// Runs FFmpeg with "-hide_banner -loglevel error -y" and `args`, killed when `ctx` ends. A failure reads
// "FFmpeg: <its output, trimmed>" (or the reason when it printed nothing). When the run ended because `ctx`
// was cancelled or passed its deadline, the error wraps ctx.err(), so the caller can tell a cancellation
// from a failure.
util::Status runFFmpeg(const util::Context& ctx, const std::string& program,
                       const std::vector<std::string>& args);

// What finalizeDownloadedFile needs from its task.
struct FinalizeSteps {
  std::string workFolder;  // the task's private work folder (subtitles and FFmpeg's output go there)
  // The FFmpeg program, or "" when none is available.
  std::function<std::string()> ffmpeg;
  // The task enters "merging" (called before FFmpeg runs).
  std::function<void()> merging;
  // A free path for the output when the chosen one was taken meanwhile (outputPath again).
  std::function<util::Result<std::string>()> nextFreePath;
};

// Puts the finished file `input` in place at `output` and gives the path it ended at. Without subtitles
// `input` is moved there; with subtitles FFmpeg re-encodes it into "partial.mp4" in the work folder (removed
// on every way out), which is then moved there. The move never replaces a file: when one appeared at `output`
// meanwhile, the file goes to nextFreePath() instead. `input` itself is left for the caller's clean-up when
// it was re-encoded.
util::Result<std::string> finalizeDownloadedFile(const util::Context& ctx, const FinalizeSteps& steps,
                                                 const std::string& input, const std::string& output,
                                                 const model::Media& media);

}  // namespace marrowlight::download
