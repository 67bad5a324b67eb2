// The manager's recording operations (declared in manager.hpp).
#include "download/recording.hpp"

#include <cmath>
#include <filesystem>
#include <limits>

#include "download/finalize.hpp"
#include "download/manager.hpp"
#include "download/naming.hpp"
#include "download/procedures.hpp"
#include "platform/files.hpp"
#include "proxy/subtitle.hpp"
#include "util/strings.hpp"

namespace marrowlight::download {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotActive = "capture download is not active";
constexpr std::string_view kAlreadyClosed = "capture download is already closed";
// 4.128 Mbit/s in bytes per second.
constexpr double kEstimatedBytesPerSecond = 4'128'000 * 0.125;

}  // namespace

// A known Size wins over the estimate. Without one, a Duration of 10 seconds gives 516,000 × 10 =
// 5,160,000 bytes.
std::int64_t estimatedCaptureBytes(const model::Media& media) {
  if (media.Size > 0) return media.Size;
  // Written as a negated comparison so that a NaN duration also gives 0: NaN > 0 is false.
  if (!(media.Duration > 0)) return 0;
  const double bytes = std::trunc(kEstimatedBytesPerSecond * media.Duration);
  // A duration no recording can have must not overflow the count.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The largest int64 has no exact double and rounds up to 2^63, one more than the type holds.
  // Comparing with >= therefore sends 2^63 itself, and infinity, to kMax, and whatever reaches the
  // cast fits.
  return bytes >= static_cast<double>(kMax) ? kMax : static_cast<std::int64_t>(bytes);
}

util::Result<Task> Manager::StartCapture(const model::Media& media) {
  if (media.Kind != "capture" || media.CaptureTarget != "video") {
    return util::fail("this browser media cannot be uploaded");
  }
  if (auto valid = validateSubtitleMedia(media); !valid) return util::fail(valid.error());
  const bool subtitles = proxy::hasSubtitles(media);
  if (subtitles && !detectFFmpeg_().Available) {
    return util::fail("subtitle embedding requires the FFmpeg compatibility component");
  }
  auto id = randomID();
  if (!id) return util::fail(id.error());

  Task initial;
  initial.ID = std::move(*id);
  const std::string_view title = util::trimSpace(media.Title);
  initial.Title = title.empty() ? std::string(kDefaultTitle) : std::string(title);
  initial.Site = media.Site;
  initial.Kind = kCaptureKind;
  initial.Status = kRecording;
  initial.TotalBytes = estimatedCaptureBytes(media);
  initial.Threads = 1;
  initial.SubtitleMode = media.SubtitleMode;

  // The name is reserved and the task recorded in one round, so that no other host takes the name or
  // takes the reservation for a leftover meanwhile.
  auto round = lockRound();
  util::Result<Task> result = util::fail("capture download could not start");
  roundLocked(round, [&](bool) {
    auto output = outputPath(
        root_, media.Title, subtitles ? ".mp4" : ".webm",
        [this](const std::string& path) { return isOutputTakenLocked(path); }, claimPartFile);
    if (!output) {
      result = util::fail(output.error());
      return false;
    }
    std::string temporary = *output + ".part";
    // Opened as an existing file because outputPath was given claimPartFile to claim it. If the
    // opening fails, the file is deleted again so that the name does not stay taken.
    auto file = platform::File::openExisting(temporary);
    if (!file) {
      std::error_code ignored;
      fs::remove(platform::utf8Path(temporary), ignored);
      result = util::fail(file.error());
      return false;
    }
    initial.FilePath = *output;
    initial.FileName = platform::utf8String(platform::utf8Path(*output).filename());
    auto recording =
        std::make_shared<CaptureRecording>(std::move(*file), temporary, *output, media);
    // Nothing runs in the background: cancelling ends the recording at once.
    CancelHandle cancel{[this, id = initial.ID] { cancelCapture(id); }, true};
    // The cancel handle has to be built before this line: it copies the ID out of `initial`, which
    // is moved from here.
    result = addTaskLocked(std::move(initial), std::move(cancel), std::move(recording), {temporary});
    return true;
  });
  return result;
}

util::Result<Task> Manager::AppendCapture(const std::string& id, std::string_view chunk) {
  if (chunk.empty()) return captureTask(id);
  if (chunk.size() > kMaxCaptureChunkBytes) return util::fail("capture chunk is too large");
  std::shared_ptr<CaptureRecording> recording;
  {
    // The table's lock covers only the lookup, so the disk write below does not hold up other
    // tasks. The copied shared_ptr keeps the recording alive if endCapture takes it out of the
    // table meanwhile.
    std::shared_lock lock(mutex_);
    const Entry* entry = findLocked(id);
    auto it = captures_.find(id);
    if (entry == nullptr || it == captures_.end() ||
        (entry->task.Status != kRecording && entry->task.Status != kDownloading)) {
      return util::fail(std::string(kNotActive));
    }
    recording = it->second;
  }
  util::Status written;
  {
    std::lock_guard lock(recording->mutex);
    // Finishing or cancelling may have closed the file between the lookup and this lock, so having
    // found the entry does not prove that the file is still open.
    if (recording->closed) return util::fail(std::string(kAlreadyClosed));
    // Chunks land end to end in the order their calls get the mutex. The size moves only after a
    // successful write: with 1,000 bytes written, a chunk of 500 goes to offset 1,000 and brings
    // the size to 1,500.
    written = recording->file.writeAt(recording->size, chunk);
    if (written) recording->size += chunk.size();
  }
  // This must stay outside the block that holds the recording's mutex: failCapture reaches
  // endCapture, which locks the same non-recursive mutex.
  if (!written) {
    failCapture(id, written.error());
    return util::fail(written.error());
  }
  addBytes(id, static_cast<std::int64_t>(chunk.size()));
  return captureTask(id);
}

util::Result<Task> Manager::FinishCapture(const std::string& id) {
  std::shared_ptr<CaptureRecording> recording = findCapture(id);
  // A second finish after a successful one finds no recording and gets the task as it stands. The
  // error is used only if the task is gone too.
  if (!recording) return captureTask(id, util::Error(std::string(kNotActive)));
  util::Status placed;
  {
    std::lock_guard lock(recording->mutex);
    if (recording->closed) return captureTask(id, util::Error(std::string(kAlreadyClosed)));
    // Set before the close, so that appends waiting for the mutex are refused and endCapture does
    // not close the file again, even if closing or placing fails. The mutex stays held through the
    // placing, so an endCapture that took the recording waits before it deletes the temporary
    // file.
    recording->closed = true;
    placed = recording->file.close();
    if (placed) placed = placeCapture(id, *recording);
  }
  if (!placed) {
    failCapture(id, placed.error());
    return util::fail(placed.error());
  }
  {
    std::unique_lock lock(mutex_);
    captures_.erase(id);
  }
  removeTemporaries(id, false);
  finish(id);
  return captureTask(id);
}

util::Status Manager::placeCapture(const std::string& id, CaptureRecording& recording) {
  const TaskRun run{*this, id, 1, recording.media, detectFFmpeg_};
  // Nothing cancels it: the extension waits for the file.
  auto placed = finalizeTask(util::Context::background(), run, recording.temporary, recording.output);
  std::error_code ignored;  // the temporary file is left by a re-encoding, or by a move that failed
  fs::remove(platform::utf8Path(recording.temporary), ignored);
  return placed;
}

std::shared_ptr<CaptureRecording> Manager::findCapture(const std::string& id) const {
  std::shared_lock lock(mutex_);
  auto it = captures_.find(id);
  return it == captures_.end() ? nullptr : it->second;
}

// Gives the task as it is now, even when an error is passed in. The error, or kTaskNotFound
// without one, is returned only when Get finds no task.
util::Result<Task> Manager::captureTask(const std::string& id, std::optional<util::Error> error) {
  if (auto task = Get(id)) return *task;
  return util::fail(error.value_or(util::Error(std::string(kTaskNotFound))));
}

void Manager::failCapture(const std::string& id, std::optional<util::Error> error) {
  endCapture(id, kFailed, error ? error->text() : "capture download failed");
}

void Manager::cancelCapture(const std::string& id) {
  endCapture(id, kCanceled, "");
}

void Manager::endCapture(const std::string& id, std::string_view state, std::string_view error) {
  std::shared_ptr<CaptureRecording> recording;
  {
    std::unique_lock lock(mutex_);
    // Extracting hands the recording to one caller only. A later call finds nothing to close, but
    // still removes the temporaries and sets the state.
    if (auto node = captures_.extract(id)) recording = std::move(node.mapped());
  }
  if (recording) {
    std::lock_guard lock(recording->mutex);
    if (!recording->closed) {
      recording->closed = true;
      (void)recording->file.close();
    }
    std::error_code ignored;
    fs::remove(platform::utf8Path(recording->temporary), ignored);
  }
  removeTemporaries(id, false);
  setState(id, state, error, true);
}

}  // namespace marrowlight::download
