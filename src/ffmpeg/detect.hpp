// FFmpeg detection: finds an FFmpeg executable that actually runs and describes it.
//
// Nothing is cached: every call searches and runs the candidate again, so an FFmpeg installed a moment ago is
// seen by the next call. A working FFmpeg on the search path wins over one beside our own executable.
// Thread safety: stateless; any number of calls may run at once (each starts its own child process).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "util/error.hpp"

namespace marrowlight::ffmpeg {

using util::Json;

struct Info {
  bool Available = false;
  std::string Path;     // absolute path of the inspected candidate; omitted when empty
  std::string Source;   // "environment" or "bundled"; omitted when empty
  std::string Version;  // first line of "-version" output, trimmed; omitted when empty

  bool operator==(const Info&) const = default;
};

Json toJson(const Info& info);

inline constexpr auto kInspectDeadline = std::chrono::seconds(3);

using LookupFn = std::function<util::Result<std::string>(const std::string& file)>;
using ExecutableFn = std::function<util::Result<std::string>()>;
using InspectFn = std::function<Info(const std::string& path, const std::string& source)>;

// The detection algorithm with its three steps passed in.
Info detect(const LookupFn& lookup, const ExecutableFn& executable, const InspectFn& inspect);

// Detection with the real search-path lookup, our executable's path and Inspect.
Info Detect();

// Runs `path -version` (3-second deadline; the child is killed when it passes) and describes the result.
Info Inspect(const std::string& path, const std::string& source);

}  // namespace marrowlight::ffmpeg
