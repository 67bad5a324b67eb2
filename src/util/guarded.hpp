// Running code at the top of a thread: nothing it throws may end the process.
#pragma once

#include <cstdio>
#include <exception>
#include <string_view>

namespace marrowlight::util {

// Runs `body`; an exception it throws (a library's, on input from outside) is reported on standard error as
// "[Marrowlight] <what>: <message>" and goes no further. For the bodies of threads and of callbacks that
// run on them.
template <typename Body>
void guarded(std::string_view what, Body&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[Marrowlight] %.*s: %s\n", static_cast<int>(what.size()), what.data(), e.what());
  }
}

}  // namespace marrowlight::util
