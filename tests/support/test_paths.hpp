// Paths the tests need: the built executables and the shared peer scripts; and the name of the machine
// the tests run on.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace marrowlight::testing {

inline std::string hostBinary() { return MARROWLIGHT_HOST_BINARY; }
inline std::string cliBinary() { return MARROWLIGHT_CLI_BINARY; }
inline std::string sourceDir() { return MARROWLIGHT_SOURCE_DIR; }
// The folder holding peers/ (renderer, Chromium harness); empty when the build has none, and then the tests
// that need it are not built.
inline std::string sharedDir() { return MARROWLIGHT_SHARED_DIR; }
inline int fuzzIterations() { return MARROWLIGHT_FUZZ_ITERATIONS; }
// The whole content of a file ("" when it cannot be read).
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}
// A scratch folder unique to this test process, removed at exit.
std::string scratchDir();
// "linux/amd64", "darwin/arm64", "windows/amd64", ...: the operating system and CPU of this machine in Go's
// names, found from uname() (the program's own platformName() reads the compiler's macros instead).
std::string machinePlatformName();
// Whether `path` exists with exactly the permission bits `mode` (0600, 0755, ...). Windows has no such bits:
// there it only tells whether the file exists.
bool hasMode(const std::string& path, int mode);

}  // namespace marrowlight::testing
