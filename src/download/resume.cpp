/*
 * Keeps the progress of a resumable download on disk as resume.json in its work folder, and checks
 * its form when reading it back. ResumeJournal starts from a record, takes byte counts from the
 * writing threads through advance, and copies them into the record's spans in writeNow, which its
 * own thread calls at each interval and the destructor calls once more. The counts are atomics,
 * while mutex_ serialises flushing, writing and deleting. The data file is held by reference and
 * must outlive the journal.
 */
#include "download/resume.hpp"

#include <filesystem>

#include "util/json.hpp"
#include "util/strings.hpp"

namespace marrowlight::download {

namespace fs = std::filesystem;
using util::Json;

namespace {

constexpr std::uint64_t kMaxRecordBytes = 16 * 1024 * 1024;
// Has to match exactly on reading: raising it makes the records already on disk unreadable, and
// their tasks can then no longer be resumed.
constexpr int kRecordVersion = 1;

Json toJson(const ResumeRecord& r) {
  Json j = Json::object();
  j["version"] = kRecordVersion;
  j["kind"] = r.kind;
  j["media"] = model::toJson(r.media);
  j["threads"] = r.threads;
  j["size"] = r.size;
  j["etag"] = r.etag;
  j["lastModified"] = r.lastModified;
  Json spans = Json::array();
  for (const ResumeSpan& s : r.spans) spans.push_back(Json::array({s.first, s.last, s.done}));
  j["spans"] = std::move(spans);
  j["segments"] = r.segments;
  j["segmentDigest"] = r.segmentDigest;
  return j;
}

util::Result<ResumeRecord> recordFromJson(const Json& j) {
  if (!j.is_object()) return util::fail("resume record is not an object");
  ResumeRecord r;
  std::int64_t version = 0;
  util::FieldReader reader(j, "ResumeRecord");
  reader.integer("version", version);
  reader.text("kind", r.kind);
  reader.integer("threads", r.threads);
  reader.integer("size", r.size);
  reader.text("etag", r.etag);
  reader.text("lastModified", r.lastModified);
  reader.integer("segments", r.segments);
  reader.text("segmentDigest", r.segmentDigest);
  if (auto s = reader.status(); !s) return util::fail(s.error());
  if (version != kRecordVersion || (r.kind != "progressive" && r.kind != "hls")) {
    return util::fail("resume record of an unknown form");
  }
  if (!j.contains("media")) return util::fail("resume record without media");
  auto media = model::mediaFromJson(j["media"]);
  if (!media) return util::fail(media.error());
  r.media = std::move(*media);
  if (j.contains("spans") && j["spans"].is_array()) {
    for (const Json& s : j["spans"]) {
      if (!s.is_array() || s.size() != 3 || !s[0].is_number_integer() || !s[1].is_number_integer() ||
          !s[2].is_number_integer()) {
        return util::fail("resume record with a broken span");
      }
      ResumeSpan span{s[0].get<std::int64_t>(), s[1].get<std::int64_t>(), s[2].get<std::int64_t>()};
      // `last` is inclusive and `done` is a count: a span from 0 to 99 holds 100 bytes, so `done`
      // may be 0 to 100.
      if (span.first < 0 || span.last < span.first || span.done < 0 || span.done > span.last - span.first + 1) {
        return util::fail("resume record with a broken span");
      }
      r.spans.push_back(span);
    }
  }
  return r;
}

}  // namespace

std::string resumeRecordPath(const std::string& folder) {
  return platform::utf8String(platform::utf8Path(folder) / "resume.json");
}

util::Result<ResumeRecord> readResumeRecord(const std::string& folder) {
  auto text = platform::readRegularFile(resumeRecordPath(folder), kMaxRecordBytes);
  if (!text) return util::fail(text.error());
  auto parsed = util::parseJson(*text);
  if (!parsed) return util::fail(parsed.error());
  return recordFromJson(*parsed);
}

util::Status writeResumeRecord(const std::string& folder, const ResumeRecord& record) {
  return platform::replaceFile(resumeRecordPath(folder), toJson(record).dump(), {.tempPath = std::nullopt, .mode = 0600});
}

void removeResumeRecord(const std::string& folder) {
  std::error_code ignored;
  fs::remove(platform::utf8Path(resumeRecordPath(folder)), ignored);
}

model::Media withoutCredentials(model::Media media) {
  if (!media.Headers) return media;
  for (auto it = media.Headers->begin(); it != media.Headers->end();) {
    // Header names are case-insensitive, so "Cookie" and "cookie" both go. Erasing returns the
    // next element, which is why only the else branch steps forward.
    if (util::equalsIgnoreCase(it->first, "cookie") || util::equalsIgnoreCase(it->first, "authorization")) {
      it = media.Headers->erase(it);
    } else {
      ++it;
    }
  }
  return media;
}

ResumeJournal::ResumeJournal(std::string folder, ResumeRecord record, platform::File& data,
                             std::chrono::milliseconds interval)
    : folder_(std::move(folder)),
      record_(std::move(record)),
      data_(data),
      interval_(interval),
      done_(std::make_unique<std::atomic<std::int64_t>[]>(record_.spans.size())) {
  for (std::size_t i = 0; i < record_.spans.size(); ++i) done_[i] = record_.spans[i].done;
  writeNow();
  thread_ = std::jthread([this](std::stop_token stop) { loop(std::move(stop)); });
}

ResumeJournal::~ResumeJournal() {
  thread_.request_stop();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // The thread is joined first, so this write has the final counts and no other write of the loop
  // can follow it.
  writeNow();
}

// Call this only after the bytes are written to the file: writeNow takes the counts first and
// flushes afterwards, so bytes counted too early could be recorded without being on disk. An index
// past the spans is ignored.
void ResumeJournal::advance(std::size_t index, std::int64_t bytes) {
  if (index < record_.spans.size()) done_[index] += bytes;
}

void ResumeJournal::forget() {
  // Set before taking the lock: a write already under way finishes and its record is deleted here,
  // while later ones see the flag and return.
  forgotten_ = true;
  std::lock_guard lock(mutex_);
  removeResumeRecord(folder_);
}

void ResumeJournal::loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    // The predicate is constantly false, so a spurious wakeup does not shorten the wait: it ends
    // at the interval or on a stop request.
    wake_.wait_for(lock, stop, interval_, [] { return false; });
    if (stop.stop_requested()) return;
    // writeNow locks the same mutex, so it must be free here.
    lock.unlock();
    writeNow();
    lock.lock();
  }
}

void ResumeJournal::writeNow() {
  std::lock_guard lock(mutex_);
  if (forgotten_) return;
  // Read before the flush: every byte counted here is on the disk once the flush returns.
  for (std::size_t i = 0; i < record_.spans.size(); ++i) record_.spans[i].done = done_[i];
  // If the file is closed or the flush fails, the previous record stays as it was, claiming too
  // little rather than too much.
  if (!data_.isOpen() || !data_.sync()) return;
  (void)writeResumeRecord(folder_, record_);
}

}  // namespace marrowlight::download
