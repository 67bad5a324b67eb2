// Options that only some FFmpeg builds know, asked of the build itself.
#pragma once

#include <string>

namespace marrowlight::ffmpeg {

// True when the FFmpeg at `path` has the HLS demuxer option "extension_picky". Builds that have it refuse
// HLS segments whose address has no known file extension unless it is turned off; older builds do not know
// the option and would refuse it. The answer is remembered per executable (path, size and modification
// time), so the build is asked once.
bool hlsHasExtensionPicky(const std::string& path);

}  // namespace marrowlight::ffmpeg
