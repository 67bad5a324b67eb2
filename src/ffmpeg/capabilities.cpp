/*
 * Runs an FFmpeg build's own help for the HLS demuxer and searches the text for one option name,
 * keeping the answer in a process-wide map.
 */
#include "ffmpeg/capabilities.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <tuple>

#include "platform/files.hpp"
#include "platform/process.hpp"

namespace marrowlight::ffmpeg {

bool hlsHasExtensionPicky(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto size = fs::file_size(platform::utf8Path(path), ec);
  auto mtime = fs::last_write_time(platform::utf8Path(path), ec);
  if (ec) return false;
  using Key = std::tuple<std::string, std::uintmax_t, fs::file_time_type>;
  static std::mutex mu;
  static std::map<Key, bool> known;
  Key key{path, size, mtime};
  {
    std::lock_guard lock(mu);
    if (auto it = known.find(key); it != known.end()) return it->second;
  }
  // The lock is not held while the child runs, so a slow build does not block other callers. Two
  // first callers may both run it; they store under the same key.
  platform::RunOptions run;
  run.process.program = path;
  run.process.args = {"-hide_banner", "-h", "demuxer=hls"};
  run.process.hideWindow = true;
  run.timeout = std::chrono::seconds(3);
  auto result = platform::run(run);
  bool has = result && result->success() && result->out.find("extension_picky") != std::string::npos;
  std::lock_guard lock(mu);
  known[key] = has;
  return has;
}

}  // namespace marrowlight::ffmpeg
