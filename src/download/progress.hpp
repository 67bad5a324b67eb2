// Progress: what a transfer reports about one task while it runs. The download manager hands one out per
// task (bound to its ID); transfers, merges and tests see only this interface.
//
// Thread safety: every member may be called from any number of threads at once.
#pragma once

#include <cstdint>

namespace marrowlight::download {

class Progress {
 public:
  virtual ~Progress() = default;
  // Expected bytes grow by `bytes` (ignored below 1).
  virtual void addTotal(std::int64_t bytes) = 0;
  // `bytes` more were received and written.
  virtual void addBytes(std::int64_t bytes) = 0;
  // The task has `count` segments to fetch, none fetched yet.
  virtual void setSegments(int count) = 0;
  // One more segment was fetched.
  virtual void completeSegment() = 0;
};

}  // namespace marrowlight::download
