// Recordings of captured media: the browser records a video as it plays and sends the recording in chunks;
// the manager's StartCapture, AppendCapture and FinishCapture (manager.hpp) turn them into a file in the
// download folder. This header holds what those operations share: the open recording and its limits.
//
// Thread safety: a CaptureRecording is shared between the manager's table and the call that uses it; its
// own mutex guards the file and `closed`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "model/media.hpp"
#include "platform/files.hpp"

namespace marrowlight::download {

// The kind of a recording's task.
inline constexpr std::string_view kCaptureKind = "capture-recording";
// The largest chunk AppendCapture writes.
inline constexpr std::size_t kMaxCaptureChunkBytes = 8 * 1024 * 1024;

// The size a recording is expected to reach, for its progress: the media's Size when above 0; else, with a
// Duration above 0, that many seconds at 4.128 Mbit/s (whole bytes); else 0 (unknown).
std::int64_t estimatedCaptureBytes(const model::Media& media);

// One recording still open.
struct CaptureRecording {
  CaptureRecording(platform::File file, std::string temporary, std::string output, model::Media media)
      : file(std::move(file)),
        temporary(std::move(temporary)),
        output(std::move(output)),
        media(std::move(media)) {}

  std::mutex mutex;             // serialises writing, finishing and ending
  platform::File file;          // guarded by mutex: "<output>.part", receiving the chunks
  std::uint64_t size = 0;       // guarded by mutex: bytes written so far (where the next chunk goes)
  bool closed = false;          // guarded by mutex: set once finishing, failing or cancelling closed it
  const std::string temporary;  // "<output>.part"
  const std::string output;     // the output path chosen at the start
  const model::Media media;     // the start's media (its subtitles are needed at the end)
};

}  // namespace marrowlight::download
