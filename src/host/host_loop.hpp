// The request loop of the native messaging host and the role decision of the executable.
#pragma once

#include <string>
#include <vector>

#include "util/io.hpp"

namespace marrowlight::host {

// True when the browser started the process: an argument equals "--native-host" or begins with
// "chrome-extension://", wherever it stands.
bool isNativeInvocation(const std::vector<std::string>& args);

// Reads one framed request at a time from `in`, answers each on `out`, until the input ends, a framing or
// output error happens (one "[Marrowlight] <error>" line on `err`), or a successful "uninstall". The host's
// services are shut down on every way out.
void runNativeHost(util::ByteReader& in, util::ByteWriter& out, util::ByteWriter& err);

}  // namespace marrowlight::host
