// The process's standard streams as byte streams. Writes to a closed reader fail with an error instead of
// ending the process (creating a writer calls ignoreSigpipe, system.hpp).
#pragma once

#include <memory>

#include "util/io.hpp"

namespace marrowlight::platform {

std::unique_ptr<util::ByteReader> standardInput();
std::unique_ptr<util::ByteWriter> standardOutput();
std::unique_ptr<util::ByteWriter> standardError();

}  // namespace marrowlight::platform
