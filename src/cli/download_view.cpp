/*
 * Formats the host's JSON records as terminal text. The line and table builders read strings and
 * numbers through text() and integer(), which turn an absent or wrongly typed member into "" or 0,
 * so a partial record still prints; text() also passes strings through forTerminal. SpeedMeter
 * stands apart: its caller adds a sample of the byte count, then hands the resulting rate to
 * progressLine.
 */
#include "cli/download_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "cli/terminal_text.hpp"

namespace marrowlight::cli {

namespace {

constexpr auto kSpeedWindow = std::chrono::seconds(3);

std::string text(const util::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? forTerminal(it->get<std::string>()) : "";
}

// Takes any JSON number; a fraction is cut off, so 12.9 reads as 12.
std::int64_t integer(const util::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

std::string formatDuration(double seconds) {
  // Rounds before splitting, so 59.6 s carries over to 0:01:00 and never shows 60 seconds. 3725
  // gives 1:02:05, and negative input counts as 0.
  const auto s = static_cast<long>(std::llround(std::max(0.0, seconds)));
  return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

}  // namespace

// Times must not go backwards. The oldest sample goes only when the next one is itself at least
// the window old, so the span stays near three seconds: with samples at 0, 1, 2, 3 and 4 s, the
// one at 0 is dropped and the span runs from 1 to 4. Two samples are kept however old they are.
void SpeedMeter::add(std::chrono::steady_clock::time_point at, std::int64_t bytes) {
  samples_.emplace_back(at, bytes);
  while (samples_.size() > 2 && at - samples_[1].first >= kSpeedWindow) samples_.pop_front();
}

double SpeedMeter::bytesPerSecond() const {
  if (samples_.size() < 2) return 0;
  const double seconds =
      std::chrono::duration<double>(samples_.back().first - samples_.front().first).count();
  // Samples taken at the same instant would otherwise divide by zero.
  if (seconds <= 0) return 0;
  // A byte count that went down gives 0, not a negative speed.
  return std::max<double>(0, static_cast<double>(samples_.back().second - samples_.front().second) / seconds);
}

std::string formatBytes(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // 1536 becomes 1.5 KiB. The bound on `unit` keeps the index inside kUnits, so larger amounts
  // stay in TiB.
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  return unit == 0 ? fmt::format("{:.0f} B", bytes) : fmt::format("{:.1f} {}", bytes, kUnits[unit]);
}

std::string progressLine(const util::Json& task, double bytesPerSecond) {
  const std::int64_t done = integer(task, "downloadedBytes");
  const std::int64_t total = integer(task, "totalBytes");
  std::string line = fmt::format("{:<11} {:>3}%  {}", text(task, "status"), integer(task, "progress"),
                                 formatBytes(static_cast<double>(done)));
  if (total > 0) line += " / " + formatBytes(static_cast<double>(total));
  if (bytesPerSecond > 0) {
    line += "  " + formatBytes(bytesPerSecond) + "/s";
    // Remaining bytes over speed: 60 MiB left at 2 MiB/s shows 0:00:30. Without a known total, or
    // once it is reached, no time is shown.
    if (total > done) line += "  ETA " + formatDuration(static_cast<double>(total - done) / bytesPerSecond);
  }
  if (const std::int64_t segments = integer(task, "totalSegments"); segments > 0) {
    line += fmt::format("  segments {}/{}", integer(task, "completedSegments"), segments);
  }
  return line;
}

std::string taskTable(const util::Json& tasks) {
  if (!tasks.is_array() || tasks.empty()) return "No downloads.\n";
  std::string out = fmt::format("{:<24}  {:<11}  {:>4}  {:>10}  {}\n", "ID", "STATUS", "%", "SIZE", "FILE");
  for (const util::Json& task : tasks) {
    std::string file = text(task, "filePath");
    if (file.empty()) file = text(task, "title");
    if (const std::string error = text(task, "error"); !error.empty()) file += "  (" + error + ")";
    // The object test has to come first: value() throws on anything else, unlike the helpers
    // above.
    if (task.is_object() && task.value("resumable", false) == true) file += "  [resumable: resume <id>]";
    // An unknown total reads as 0, so the bytes fetched so far stand in for it; when both are 0
    // the column shows "-".
    const std::int64_t size = std::max(integer(task, "totalBytes"), integer(task, "downloadedBytes"));
    out +=
        fmt::format("{:<24}  {:<11}  {:>4}  {:>10}  {}\n", text(task, "id"), text(task, "status"),
                    integer(task, "progress"), size > 0 ? formatBytes(static_cast<double>(size)) : "-", file);
  }
  return out;
}

std::string captureLine(const util::Json& stats, bool fileSent, int failedUploads) {
  auto bytes = [&](const char* key) { return formatBytes(static_cast<double>(integer(stats, key))); };
  // Compared with true below, so a missing or non-boolean member counts as not connected.
  const auto connected = stats.find("receiverConnected");
  std::string line = fmt::format(
      "uploaded {}  encoded {}  buffered {}  {}", bytes("uploadedBytes"), bytes("outputBytes"),
      bytes("bufferedBytes"),
      connected != stats.end() && *connected == true ? "renderer connected" : "renderer not connected");
  if (fileSent) line += "  file sent";
  if (failedUploads > 0)
    line += fmt::format("  {} upload{} failed", failedUploads, failedUploads == 1 ? "" : "s");
  // The last error's text is shown only together with a failure count above 0.
  if (const std::int64_t failures = integer(stats, "transcoderFailure"); failures > 0) {
    line += fmt::format("  encoder failed {}x", failures);
    if (const std::string error = text(stats, "lastTranscoderError"); !error.empty()) line += ": " + error;
  }
  return line;
}

}  // namespace marrowlight::cli
