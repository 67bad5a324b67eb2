/*
 * Finds a usable FFmpeg by judging each candidate on whether it runs with "-version". Detect
 * supplies the real lookups to detect, which passes what they find to InspectRemembered; that
 * answers from a process-wide map or falls through to Inspect, which starts the child. A candidate
 * that does not run yields Available false instead of an error, and the search moves on.
 */
#include "ffmpeg/detect.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <tuple>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "util/strings.hpp"

namespace marrowlight::ffmpeg {

namespace fs = std::filesystem;

Json toJson(const Info& info) {
  Json j = Json::object();
  j["available"] = info.Available;
  if (!info.Path.empty()) j["path"] = info.Path;
  if (!info.Source.empty()) j["source"] = info.Source;
  if (!info.Version.empty()) j["version"] = info.Version;
  return j;
}

Info detect(const LookupFn& lookup, const ExecutableFn& executable, const InspectFn& inspect) {
  const std::string name = platform::executableFileName("ffmpeg");
  if (auto found = lookup(name)) {
    Info info = inspect(*found, "environment");
    if (info.Available) return info;
  }
  if (auto self = executable()) {
    fs::path candidate = platform::utf8Path(*self).parent_path() / platform::utf8Path(name);
    std::error_code ec;
    // fs::status follows symbolic links, so a link to a file passes here and a link to a directory
    // does not.
    auto status = fs::status(candidate, ec);
    if (!ec && fs::exists(status) && !fs::is_directory(status)) {
      Info info = inspect(platform::utf8String(candidate), "bundled");
      if (info.Available) return info;
    }
  }
  // An empty Info, so the path of a candidate that failed is not reported.
  return Info{};
}

Info Detect() {
  return detect([](const std::string& file) { return platform::lookPath(file); },
                [] { return platform::executablePath(); }, InspectRemembered);
}

Info InspectRemembered(const std::string& path, const std::string& source) {
  std::error_code sizeError, timeError;
  const auto size = fs::file_size(platform::utf8Path(path), sizeError);
  const auto modified = fs::last_write_time(platform::utf8Path(path), timeError);
  // Without size and time a replaced executable could not be noticed, so the answer is not stored.
  if (sizeError || timeError) return Inspect(path, source);
  using Key = std::tuple<std::string, std::uintmax_t, fs::file_time_type>;
  static std::mutex mu;
  static std::map<Key, Info>* known = new std::map<Key, Info>();  // lives as long as the process
  const Key key{path, size, modified};
  {
    std::lock_guard lock(mu);
    if (auto it = known->find(key); it != known->end()) {
      // Source is not part of the key: the copy takes the caller's value and the stored entry
      // stays as it was.
      Info info = it->second;
      info.Source = source;
      return info;
    }
  }
  Info info = Inspect(path, source);
  if (info.Available) {
    std::lock_guard lock(mu);
    (*known)[key] = info;
  }
  return info;
}

Info Inspect(const std::string& path, const std::string& source) {
  std::error_code ec;
  std::string absolute = platform::utf8String(fs::absolute(platform::utf8Path(path), ec));
  if (ec) absolute.clear();

  Info info;
  info.Path = absolute;
  info.Source = source;

  platform::RunOptions options;
  options.process.program = absolute;
  options.process.args = {"-version"};
  options.process.hideWindow = true;
  options.captureStdout = true;
  options.captureStderr = false;
  options.outputLimit = 1 << 20;
  options.timeout = kInspectDeadline;
  auto result = platform::run(options);
  if (!result || !result->success()) return info;

  std::string_view out = result->out;
  // Keeps the first line only: "ffmpeg version 7.0\r\nbuilt..." becomes "ffmpeg version 7.0", the
  // trim removing the "\r".
  auto newline = out.find('\n');
  if (newline != std::string_view::npos) out = out.substr(0, newline);
  info.Available = true;
  info.Version = std::string(util::trimSpace(out));
  return info;
}

}  // namespace marrowlight::ffmpeg
