// The system's text for an error number, safe to ask from any thread.
#pragma once

#include <string>

namespace marrowlight::platform {

// The system's description of error number `err` (errno), e.g. "Connection refused". Thread-safe.
std::string errnoText(int err);

}  // namespace marrowlight::platform
