/*
 * Turns a finished intermediate file into the output file, by a plain move or by an FFmpeg run
 * that draws subtitles into the picture. With subtitles, the text goes to a file in the work
 * folder, FFmpeg reads it while encoding to a partial file there, and only a successful encode is
 * moved to the output path. Failures travel back as error results, and the temporary files are
 * deleted whether or not the encode worked.
 */
#include "download/finalize.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "proxy/subtitle.hpp"
#include "util/strings.hpp"

namespace marrowlight::download {

namespace {

namespace fs = std::filesystem;

// Moves `from` to `to`, or to the next free path when a file appeared at `to`; gives where it went.
util::Result<std::string> moveIntoPlace(const std::string& from, std::string to,
                                        const std::function<util::Result<std::string>()>& nextFreePath) {
  // A false result means the path is taken, so another is asked for and tried. The bound ends the
  // loop if each new path is taken as well; without a nextFreePath callback the first collision is
  // final.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto moved = platform::moveNoReplace(from, to);
    if (!moved) return util::fail(moved.error());
    if (*moved) return to;
    if (!nextFreePath) break;
    auto next = nextFreePath();
    if (!next) return util::fail(next.error());
    to = std::move(*next);
  }
  return util::fail(fmt::format("rename {} {}: file exists", from, to));
}

}  // namespace

util::Status validateSubtitleMedia(const model::Media& media) {
  if (media.SubtitleText.size() > proxy::kMaxSubtitleBytes) return util::fail("subtitle data is too large");
  const std::string_view mode = util::trimSpace(media.SubtitleMode);
  const std::string_view text = util::trimSpace(media.SubtitleText);
  if (!mode.empty() && text.empty()) {
    return util::fail("subtitle embedding was requested but subtitle data is empty");
  }
  // Text without a mode passes neither this line nor the next and is reported as an invalid mode.
  if (mode.empty() && text.empty()) return {};
  if (mode == "original" || mode == "bilingual") return {};
  return util::fail("subtitle mode is invalid");
}

util::Result<SubtitleFile> writeSubtitleFile(const std::string& folder, const std::string& text) {
  const fs::path file = platform::utf8Path(folder) / "captions.srt";
  // Captures the path by value because the returned SubtitleFile keeps this function after the
  // locals are gone. Removing a missing file is not an error, so repeated calls do no harm.
  auto remove = [file] {
    std::error_code ignored;
    fs::remove(file, ignored);
  };
  const std::string path = platform::utf8String(file);
  auto written = platform::replaceFile(path, text, {.mode = 0600});
  if (!written) {
    remove();
    return util::fail(written.error());
  }
  return SubtitleFile{path, remove};
}

std::vector<std::string> subtitleEncodeArgs(const std::string& subtitlePath) {
  return {"-vf",      proxy::subtitleCaptureFilter(subtitlePath, 0),
          "-c:v",     "libx264",
          "-preset",  "medium",
          "-crf",     "20",
          "-pix_fmt", "yuv420p",
          "-c:a",     "aac",
          "-b:a",     "192k"};
}

util::Status runFFmpeg(const util::Context& ctx, const std::string& program,
                       const std::vector<std::string>& args) {
  platform::RunOptions options;
  options.process.program = program;
  // With -y a partial file left in the work folder is overwritten instead of FFmpeg asking about
  // it.
  options.process.args = {"-hide_banner", "-loglevel", "error", "-y"};
  options.process.args.insert(options.process.args.end(), args.begin(), args.end());
  options.process.hideWindow = true;
  options.captureStdout = true;
  options.captureStderr = true;
  options.context = ctx;
  auto ran = platform::run(options);
  // Success is tested before the context, so a run that completed counts even if the task was
  // cancelled just afterwards.
  if (ran && ran->success()) return {};
  std::string output = ran ? std::string(util::trimSpace(ran->out + ran->err)) : ran.error().text();
  // A silent run killed by signal 9 gives "signal 9", and one that exits with 1 gives "exit status
  // 1".
  if (output.empty()) {
    output = ran->status.signal != 0 ? fmt::format("signal {}", ran->status.signal)
                                     : fmt::format("exit status {}", ran->status.code);
  }
  // Killed because the task was cancelled (or ran out of time): the caller must see that, not a failure.
  if (ctx.done()) return util::fail(util::Error::wrap("FFmpeg: " + output, ctx.err().error()));
  return util::fail("FFmpeg: " + output);
}

util::Result<std::string> finalizeDownloadedFile(const util::Context& ctx, const FinalizeSteps& steps,
                                                 const std::string& input, const std::string& output,
                                                 const model::Media& media) {
  if (!proxy::hasSubtitles(media)) return moveIntoPlace(input, output, steps.nextFreePath);
  const std::string ffmpeg = steps.ffmpeg ? steps.ffmpeg() : "";
  if (ffmpeg.empty()) return util::fail("subtitle embedding requires the FFmpeg compatibility component");
  auto subtitles = writeSubtitleFile(steps.workFolder, media.SubtitleText);
  if (!subtitles) return util::fail(subtitles.error());
  if (steps.merging) steps.merging();
  const std::string partial = platform::utf8String(platform::utf8Path(steps.workFolder) / "partial.mp4");
  // The video stream is required, since the subtitles are drawn on it; the trailing "?" lets an
  // input without audio through.
  std::vector<std::string> args = {"-i", input, "-map", "0:v:0", "-map", "0:a:0?"};
  for (auto& arg : subtitleEncodeArgs(subtitles->path)) args.push_back(std::move(arg));
  for (const char* arg : {"-movflags", "+faststart"}) args.emplace_back(arg);
  // FFmpeg applies options to the next file named, so the output path must come after the encoder
  // arguments.
  args.push_back(partial);
  auto encoded = runFFmpeg(ctx, ffmpeg, args);
  subtitles->remove();
  util::Result<std::string> placed = encoded ? moveIntoPlace(partial, output, steps.nextFreePath)
                                             : util::Result<std::string>(util::fail(encoded.error()));
  // After a successful move nothing is left here to delete; after a failed encode or move this
  // discards the partial file.
  std::error_code ignored;
  fs::remove(platform::utf8Path(partial), ignored);
  return placed;
}

}  // namespace marrowlight::download
