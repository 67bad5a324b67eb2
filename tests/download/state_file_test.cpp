// The shared state file on its own: a read that fails for a passing reason (here: no descriptor left)
// leaves the file where it is and tells the round not to merge, while a broken file is set aside only under
// the lock; a host is alive exactly while its lock is held.
#include "download/state_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "support/test_paths.hpp"

namespace marrowlight::download {
namespace {

namespace fs = std::filesystem;

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::scratchDir()) / ("state-file-" +
                                               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  std::string path() const { return (dir_ / "downloads.json").string(); }
  std::size_t asideCount() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
      n += e.path().filename().string().starts_with("downloads.json.unreadable-") ? 1 : 0;
    }
    return n;
  }
  fs::path dir_;
};

TEST_F(StateFileTest, ABrokenFileIsSetAsideOnlyUnderTheLock) {
  std::ofstream(path()) << "{not a list";
  StateFile file(path());
  auto unlocked = file.read(false);
  EXPECT_TRUE(unlocked.rewrite);
  EXPECT_FALSE(unlocked.failed);
  EXPECT_EQ(asideCount(), 0u) << "a reader without the lock renames nothing";
  auto locked = file.read(true);
  EXPECT_TRUE(locked.rewrite);
  EXPECT_EQ(asideCount(), 1u);
  EXPECT_FALSE(fs::exists(path()));
}

#ifndef _WIN32
TEST_F(StateFileTest, APassingReadErrorKeepsTheFileAndTheTasks) {
  download::Task t;
  t.ID = "aaaaaaaaaaaaaaaaaaaaaaaa";
  t.Status = "completed";
  std::ofstream(path()) << encodeTaskList({t});
  StateFile file(path());
  // Every descriptor in use: the open fails with EMFILE.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fds;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fds.push_back(fd);
  auto reading = file.read(true);
  for (int fd : fds) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_TRUE(reading.failed);
  EXPECT_EQ(asideCount(), 0u);
  EXPECT_TRUE(fs::exists(path()));
  auto again = file.read(true);
  EXPECT_FALSE(again.failed);
  ASSERT_EQ(again.tasks.size(), 1u);
}
#endif

TEST_F(StateFileTest, AHostLivesWhileItsLockIsHeld) {
  StateFile mine(path());
  StateFile other(path());
  ASSERT_TRUE(other.registerHost("otherhost"));
  EXPECT_TRUE(mine.alive("otherhost"));
  EXPECT_TRUE(mine.alive("otherhost")) << "asking twice changes nothing";
  EXPECT_FALSE(mine.alive("neverseen"));
  EXPECT_FALSE(mine.alive("../escape"));
}

}  // namespace
}  // namespace marrowlight::download
