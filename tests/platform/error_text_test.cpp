#include "platform/error_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace marrowlight::platform {
namespace {

// The same texts from many threads at once (strerror's shared buffer would mix them up).
TEST(ErrnoText, SystemTextsFromManyThreads) {
  EXPECT_EQ(errnoText(ENOENT), "No such file or directory");
#ifndef _WIN32  // the Windows C runtime has texts only for the classic C numbers, none for sockets
  EXPECT_EQ(errnoText(ECONNREFUSED), "Connection refused");
#endif
  EXPECT_FALSE(errnoText(123456).empty());
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      const int err = t % 2 == 0 ? EACCES : EPIPE;
      const std::string expected = t % 2 == 0 ? "Permission denied" : "Broken pipe";
      for (int i = 0; i < 2000; ++i) wrong[t] += errnoText(err) == expected ? 0 : 1;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace marrowlight::platform
