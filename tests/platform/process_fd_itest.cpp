#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/process.hpp"

namespace marrowlight::platform {
namespace {

// A descriptor opened without close-on-exec is still not handed to a child.
TEST(ProcessDescriptors, OnlyTheStandardStreamsReachTheChild) {
  int opened = ::open("/dev/null", O_RDONLY);
  int fd = ::dup2(opened, 57);  // deliberately without close-on-exec, at a number ls will not use itself
  ::close(opened);
  ASSERT_EQ(fd, 57);
  RunOptions o;
  o.process.program = "/bin/sh";
  o.process.args = {"-c", "ls /proc/self/fd"};
  o.timeout = std::chrono::seconds(10);
  auto r = run(o);
  ::close(fd);
  ASSERT_TRUE(r && r->success());
  // 0, 1, 2 and the descriptor ls itself opens to read the folder.
  EXPECT_EQ(r->out.find("\n57\n"), std::string::npos) << r->out;
}

}  // namespace
}  // namespace marrowlight::platform
