#include "support/test_paths.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace marrowlight::testing {

namespace {
struct Scratch {
  std::filesystem::path path;
  Scratch() {
    path = std::filesystem::temp_directory_path() / ("marrowlight-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};
}  // namespace

std::string scratchDir() {
  static Scratch scratch;
  return scratch.path.string();
}

}  // namespace marrowlight::testing
