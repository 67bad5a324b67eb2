// Paths the tests need: the built executables and the shared peer scripts.
#pragma once

#include <string>

namespace marrowlight::testing {

inline std::string hostBinary() { return MARROWLIGHT_HOST_BINARY; }
inline std::string cliBinary() { return MARROWLIGHT_CLI_BINARY; }
inline std::string sourceDir() { return MARROWLIGHT_SOURCE_DIR; }
inline std::string sharedDir() { return MARROWLIGHT_SHARED_DIR; }
inline int fuzzIterations() { return MARROWLIGHT_FUZZ_ITERATIONS; }
// A scratch folder unique to this test process, removed at exit.
std::string scratchDir();

}  // namespace marrowlight::testing
