// Task: one download as the extension sees it, and the text form of the task table kept in the state file.
//
// A Task is a plain value. The manager (manager.hpp) owns the live records and hands out copies; the JSON
// form below is both what the extension receives and what the state file holds.
//
// Thread safety: values; the free functions are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace marrowlight::download {

// The states of a task (Task::Status).
inline constexpr std::string_view kQueued = "queued";            // accepted, background run not begun
inline constexpr std::string_view kDownloading = "downloading";  // transfer under way
inline constexpr std::string_view kMerging = "merging";          // FFmpeg merges, re-muxes or burns subtitles
inline constexpr std::string_view kRecording = "recording";      // a capture recording accepting chunks
inline constexpr std::string_view kCanceling = "canceling";      // cancellation asked, run not yet ended
inline constexpr std::string_view kCompleted = "completed";      // output file in place
inline constexpr std::string_view kFailed = "failed";            // ended with an error (Task::Error)
inline constexpr std::string_view kCanceled = "canceled";        // ended by the user

// True for the five states in which a run or a recording may still change the task.
bool isActiveStatus(std::string_view status);

// The error of a task whose run the end of the host's process interrupted (shown after a restart, or when the
// host stops its runs on the way out).
inline constexpr std::string_view kInterruptedError = "下载在 Marrowlight 上次退出时中断，请重新开始";

struct Task {
  std::string ID;                    // "id": 24 characters of URL-safe Base64
  std::string Title;                 // "title"
  std::string Site;                  // "site"
  std::string Kind;                  // "kind": progressive, split, segments, hls, capture-recording
  std::string Status;                // "status": one of the states above
  std::string FileName;              // "fileName", omitted when empty: last element of FilePath
  std::string FilePath;              // "filePath", omitted when empty
  std::string Directory;             // "directory": the download folder when the task was made
  int Progress = 0;                  // "progress": percent, 0 to 100
  std::int64_t DownloadedBytes = 0;  // "downloadedBytes"
  std::int64_t TotalBytes = 0;       // "totalBytes": 0 when unknown
  int CompletedSegments = 0;         // "completedSegments", omitted when 0
  int TotalSegments = 0;             // "totalSegments", omitted when 0
  int Threads = 0;                   // "threads"
  std::string SubtitleMode;          // "subtitleMode", omitted when empty
  std::string Error;                 // "error", omitted when empty
  std::string CreatedAt;             // "createdAt": local time, RFC 3339
  std::string UpdatedAt;             // "updatedAt"
  // "resumable", omitted when false: a "failed" task whose temporary files and finished parts are kept, so
  // that downloadResume can go on from there.
  bool Resumable = false;
  // "owner", only in the state file, omitted when empty: the host process running an active task (its
  // host ID), so that other hosts leave the task alone while that process lives.
  std::string Owner;

  bool operator==(const Task&) const = default;
};

// The JSON object of a task as the extension receives it, keys in field order, empty optional keys left out.
util::Json toJson(const Task& task);
// The same with what only the state file keeps (the owner).
util::Json toFileJson(const Task& task);
// Reads a task object: unknown keys are ignored, absent or null keys leave their field empty; a value of the
// wrong JSON type is an error.
util::Result<Task> taskFromJson(const util::Json& value);

// The state file's text for `tasks`: a JSON array indented by two spaces, one key per line, no final line
// feed ("[]" when empty); inside texts < > & U+2028 U+2029 are written as \u escapes and invalid UTF-8
// becomes U+FFFD.
std::string encodeTaskList(const std::vector<Task>& tasks);
// Reads the state file's text: a JSON array of task objects. Anything else is an error.
util::Result<std::vector<Task>> decodeTaskList(std::string_view text);

// The state file's text read as far as it can be: a JSON array (anything else is an error) whose elements
// are kept when they are task objects with an ID, and counted as unreadable otherwise.
struct TaskListReading {
  std::vector<Task> tasks;
  std::size_t unreadable = 0;
};
util::Result<TaskListReading> readTaskList(std::string_view text);

// Longest texts a task keeps, in bytes: a page title, a site label, an error message. Longer ones are cut
// between code points and end in "…", so that no task, and no list of tasks, outgrows a message.
inline constexpr std::size_t kMaxTitleBytes = 512;
inline constexpr std::size_t kMaxSiteBytes = 256;
inline constexpr std::size_t kMaxErrorBytes = 2048;
// `text` cut to at most `maxBytes` bytes as said above (unchanged when it fits).
std::string capText(std::string_view text, std::size_t maxBytes);

// `time` as local time in RFC 3339 with seconds and a numeric offset: "2025-03-01T20:15:07+08:00", with "Z"
// for an offset of zero.
std::string formatTime(std::chrono::system_clock::time_point time);

}  // namespace marrowlight::download
