// The largest request the extension sends, shared by the benchmarks: a capture upload carrying 9 MiB of
// recorded media as 12 MiB of Base64.
#pragma once

#include <random>
#include <string>

#include "util/base64.hpp"

namespace marrowlight::bench {

inline std::string captureRequestBody() {
  std::string raw(9 * 1024 * 1024, '\0');
  std::mt19937 rng(1);
  for (auto& c : raw) c = static_cast<char>(rng());
  return R"({"requestId":"r","action":"downloadCaptureAppend","taskId":"t","data":")" + util::base64Encode(raw) +
         "\"}";
}

}  // namespace marrowlight::bench
