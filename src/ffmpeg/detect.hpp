// FFmpeg detection: finds an FFmpeg executable that actually runs and describes it.
//
// Every call searches again, so an FFmpeg installed a moment ago is seen by the next call. Running a candidate
// ("-version", 50-70 ms) is remembered for the life of the process while the candidate's path, size and
// modification time stay the same: a replaced or updated executable is run again, and a candidate that did
// not work is always tried again. A working FFmpeg on the search path wins over one beside our own executable.
// Thread safety: any number of calls may run at once.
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

// Detection with the real search-path lookup, our executable's path and InspectRemembered.
Info Detect();

// Inspect, with a working answer remembered per executable (path, size, modification time).
Info InspectRemembered(const std::string& path, const std::string& source);

// Runs `path -version` (3-second deadline; the child is killed when it passes) and describes the result.
Info Inspect(const std::string& path, const std::string& source);

}  // namespace marrowlight::ffmpeg
