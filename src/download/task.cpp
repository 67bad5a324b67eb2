/*
 * Converts tasks between the in-memory struct and JSON text, and shapes the texts and times they
 * carry. Writing runs from toFileJson through the JSON dump to escapeForFile; reading parses the
 * text and passes the elements to taskFromJson. There are two readers over the same format:
 * decodeTaskList gives up at the first bad element, while readTaskList counts it and goes on. The
 * functions keep no state between calls.
 */
#include "download/task.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

#include "util/json.hpp"

namespace marrowlight::download {

using util::Json;

// Any other text, an empty or unknown status included, counts as ended.
bool isActiveStatus(std::string_view status) {
  return status == kQueued || status == kDownloading || status == kMerging || status == kRecording ||
         status == kCanceling;
}

Json toJson(const Task& t) {
  Json j = Json::object();
  j["id"] = t.ID;
  j["title"] = t.Title;
  j["site"] = t.Site;
  j["kind"] = t.Kind;
  j["status"] = t.Status;
  // Leaving out an empty value loses nothing: taskFromJson keeps the field's default when the key
  // is absent, so the task reads back equal.
  if (!t.FileName.empty()) j["fileName"] = t.FileName;
  if (!t.FilePath.empty()) j["filePath"] = t.FilePath;
  j["directory"] = t.Directory;
  j["progress"] = t.Progress;
  j["downloadedBytes"] = t.DownloadedBytes;
  j["totalBytes"] = t.TotalBytes;
  if (t.CompletedSegments != 0) j["completedSegments"] = t.CompletedSegments;
  if (t.TotalSegments != 0) j["totalSegments"] = t.TotalSegments;
  j["threads"] = t.Threads;
  if (!t.SubtitleMode.empty()) j["subtitleMode"] = t.SubtitleMode;
  if (!t.Error.empty()) j["error"] = t.Error;
  j["createdAt"] = t.CreatedAt;
  j["updatedAt"] = t.UpdatedAt;
  if (t.Resumable) j["resumable"] = true;
  return j;
}

Json toFileJson(const Task& t) {
  Json j = toJson(t);
  if (!t.Owner.empty()) j["owner"] = t.Owner;
  return j;
}

util::Result<Task> taskFromJson(const Json& value) {
  Task t;
  util::FieldReader r(value, "Task");
  r.text("id", t.ID);
  r.text("title", t.Title);
  r.text("site", t.Site);
  r.text("kind", t.Kind);
  r.text("status", t.Status);
  r.text("fileName", t.FileName);
  r.text("filePath", t.FilePath);
  r.text("directory", t.Directory);
  r.integer("progress", t.Progress);
  r.integer("downloadedBytes", t.DownloadedBytes);
  r.integer("totalBytes", t.TotalBytes);
  r.integer("completedSegments", t.CompletedSegments);
  r.integer("totalSegments", t.TotalSegments);
  r.integer("threads", t.Threads);
  r.text("subtitleMode", t.SubtitleMode);
  r.text("error", t.Error);
  r.text("createdAt", t.CreatedAt);
  r.text("updatedAt", t.UpdatedAt);
  r.boolean("resumable", t.Resumable);
  r.text("owner", t.Owner);
  // The reader's outcome is asked once, after the last field, so a partly filled task is never
  // returned. Nothing here checks values beyond their type: a progress of 150 or an unknown status
  // comes through as it stands.
  if (auto s = r.status(); !s) return util::fail(s.error());
  return t;
}

namespace {

// Rewrites the characters that must not appear raw in the file. They can only stand inside texts: every key
// is plain ASCII, and the rest of the document is punctuation, digits and white space.
std::string escapeForFile(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // One byte becomes six characters, a backslash included. It is an ordinary JSON escape, so
    // parsing gives the original character back and the readers need no reverse step.
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. Skipping two here and one in the
      // loop passes over all three; other characters that begin with E2, such as "…" (E2 80 A6),
      // are copied byte by byte below.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string encodeTaskList(const std::vector<Task>& tasks) {
  Json list = Json::array();
  for (const auto& task : tasks) list.push_back(toFileJson(task));
  // The replace handler matters because the library's default throws on invalid UTF-8. Escaping
  // has to follow the dump: done before it, the added backslashes would themselves be escaped and
  // the texts would read back changed.
  return escapeForFile(list.dump(2, ' ', false, Json::error_handler_t::replace));
}

util::Result<std::vector<Task>> decodeTaskList(std::string_view text) {
  auto parsed = util::parseJson(text);
  if (!parsed) return util::fail(parsed.error());
  if (!parsed->is_array()) {
    return util::fail("json: cannot unmarshal " + util::jsonTypeName(*parsed) + " into value of type []Task");
  }
  std::vector<Task> tasks;
  tasks.reserve(parsed->size());
  for (const auto& element : *parsed) {
    auto task = taskFromJson(element);
    // One bad element fails the whole list. An object without an ID is accepted here, unlike in
    // readTaskList.
    if (!task) return util::fail(task.error());
    tasks.push_back(std::move(*task));
  }
  return tasks;
}

std::string capText(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  constexpr std::string_view kEllipsis = "\u2026";
  // The ellipsis takes 3 bytes in UTF-8, so a limit of 512 leaves 509 for the text.
  std::size_t keep = maxBytes > kEllipsis.size() ? maxBytes - kEllipsis.size() : 0;
  // Back to the start of a code point: continuation bytes are 10xxxxxx.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return std::string(text.substr(0, keep)) + std::string(kEllipsis);
}

util::Result<TaskListReading> readTaskList(std::string_view text) {
  auto parsed = util::parseJson(text);
  if (!parsed) return util::fail(parsed.error());
  if (!parsed->is_array()) {
    return util::fail("json: cannot unmarshal " + util::jsonTypeName(*parsed) + " into value of type []Task");
  }
  TaskListReading reading;
  reading.tasks.reserve(parsed->size());
  for (const auto& element : *parsed) {
    // For [{"id":"a"}, 5, {}] the result is one task and two unreadable: 5 is no object and {} has
    // no ID. A syntax error in the text still fails the whole list above.
    auto task = element.is_object() ? taskFromJson(element) : util::Result<Task>(util::fail("not a task object"));
    if (task && !task->ID.empty()) {
      reading.tasks.push_back(std::move(*task));
    } else {
      ++reading.unreadable;
    }
  }
  return reading;
}

std::string formatTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const std::time_t since = system_clock::to_time_t(time);
  // Local time follows the rules in force at `time`, so a summer date gets its summer offset even
  // when formatted in winter. In the struct, years count from 1900 and months from 0, hence the
  // additions below.
  const std::tm local = fmt::localtime(since);
  // The offset is the local clock read as if it were UTC, less the time itself (the C library's %z is not
  // numeric everywhere: Windows' gives a zone name).
  const sys_seconds localAsUTC = sys_days{year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday} +
                                 hours{local.tm_hour} + minutes{local.tm_min} + seconds{local.tm_sec};
  // In minutes: a local clock of 20:15:07 against 12:15:07 UTC is 28800 seconds, or 480.
  const long offset = static_cast<long>((localAsUTC - sys_seconds{seconds{since}}).count()) / 60;
  std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%S}", local);
  // RFC 3339: "+08:00", or "Z" for UTC.
  if (offset == 0) return text + "Z";
  // The sign is taken off first, since / and % would both give negative parts: -210 has to become
  // "-03:30".
  const long magnitude = offset < 0 ? -offset : offset;
  return text + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

}  // namespace marrowlight::download
