// Resuming interrupted saves: the resume record a resumable run keeps in its work folder, and the journal
// that keeps it up to date while bytes arrive.
//
// A direct file fetched from a server that serves ranges, and an HLS playlist saved segment by segment, can
// go on where they stopped: the record says what the source was (its size and validators, or its segment
// list) and what is done (the bytes of each range written to "<output>.part", or the segment files in the
// work folder). The page's Cookie and Authorization are never written down; a resume uses the headers the
// extension sends with it, or goes on without them.
//
// Thread safety: the free functions are thread-safe for different folders. A ResumeJournal's advance may be
// called from any number of threads at once; the rest from its owner's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/media.hpp"
#include "platform/files.hpp"
#include "util/error.hpp"

namespace marrowlight::download {

// Bytes first..last (inclusive) of the output, of which the first `done` are written.
struct ResumeSpan {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t done = 0;
  bool operator==(const ResumeSpan&) const = default;
};

struct ResumeRecord {
  std::string kind;     // "progressive" or "hls"
  model::Media media;   // the source, without Cookie and Authorization
  int threads = 1;
  // "progressive": the source's size and validators when the transfer began, and its spans.
  std::int64_t size = 0;
  std::string etag;
  std::string lastModified;
  std::vector<ResumeSpan> spans;
  // "hls": how many segments the media playlist had, and a digest of their addresses without query.
  int segments = 0;
  std::string segmentDigest;
  bool operator==(const ResumeRecord&) const = default;
};

// The record's file in a work folder.
std::string resumeRecordPath(const std::string& folder);
// The record of `folder`; kNotFound when there is none, a plain error when it is not readable.
util::Result<ResumeRecord> readResumeRecord(const std::string& folder);
// Writes the record (replacing the old one atomically).
util::Status writeResumeRecord(const std::string& folder, const ResumeRecord& record);
// Deletes the record: the folder no longer holds resumable work.
void removeResumeRecord(const std::string& folder);
// The media with the page's Cookie and Authorization left out.
model::Media withoutCredentials(model::Media media);

// Keeps the record of a ranged transfer current: every `interval` (and when it stops) the data file is
// flushed to disk and the record written with the spans as far as they are done, so that a record never
// claims bytes the disk does not have.
class ResumeJournal {
 public:
  ResumeJournal(std::string folder, ResumeRecord record, platform::File& data, std::chrono::milliseconds interval);
  // Stops: the last state is written (unless forgotten).
  ~ResumeJournal();
  ResumeJournal(const ResumeJournal&) = delete;
  ResumeJournal& operator=(const ResumeJournal&) = delete;

  // `bytes` more of span `index` are written.
  void advance(std::size_t index, std::int64_t bytes);
  // The transfer cannot be resumed after all (the answer came compressed, say): the record goes and is not
  // written again.
  void forget();

 private:
  void loop(std::stop_token stop);
  void writeNow();

  const std::string folder_;
  ResumeRecord record_;
  platform::File& data_;
  const std::chrono::milliseconds interval_;
  std::unique_ptr<std::atomic<std::int64_t>[]> done_;
  std::atomic<bool> forgotten_{false};
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace marrowlight::download
