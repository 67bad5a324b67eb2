// OpenFolder with a stand-in file manager: a script named xdg-open on the search path that records its
// arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "download/manager.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"
#include "util/json.hpp"

namespace marrowlight::download {
namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits for the stand-in to have written `path` (it runs detached, nothing waits for it).
std::string waitForRecord(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return readAll(path);
}

class OpenFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::scratchDir() + "/open-folder";
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/bin");
    // Arguments one per line; written under another name and renamed, so a reader never sees half of it.
    const std::string script = dir_ + "/bin/xdg-open";
    std::ofstream(script)
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$OPEN_RECORD.tmp\"\nmv \"$OPEN_RECORD.tmp\" "
           "\"$OPEN_RECORD\"\n";
    fs::permissions(script, fs::perms::owner_all);
    path_.emplace("PATH", dir_ + "/bin:/usr/bin:/bin");
    Manager::Options options;
    options.root = dir_ + "/downloads";
    options.statePath = dir_ + "/downloads.json";
    manager_ = std::make_unique<Manager>(std::move(options));
  }

  // The arguments the file manager got when OpenFolder opened `id`.
  std::string opened(const std::string& id) {
    const std::string record = dir_ + "/record-" + std::to_string(++runs_);
    testing::ScopedEnv env("OPEN_RECORD", record);
    auto status = manager_->OpenFolder(id);
    EXPECT_TRUE(status) << status.error().text();
    return waitForRecord(record);
  }

  std::string dir_;
  int runs_ = 0;
  std::optional<testing::ScopedEnv> path_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(OpenFolderTest, OpensTheTaskFolder) {
  const std::string root = dir_ + "/downloads";
  const std::string file = root + "/video.mp4";
  std::ofstream(file) << "data";
  Task t;
  t.Title = "video";
  auto completed = manager_->createTask(t);
  ASSERT_TRUE(completed);
  manager_->setOutput(completed->ID, file);
  manager_->finish(completed->ID);
  auto failed = manager_->createTask(t);
  ASSERT_TRUE(failed);
  manager_->setState(failed->ID, "failed", "boom", true);

  // On Linux the folder is opened whether or not there is a file to show.
  EXPECT_EQ(opened(completed->ID), root + "\n");
  fs::remove(file);
  EXPECT_EQ(opened(completed->ID), root + "\n");
  EXPECT_EQ(opened(failed->ID), root + "\n");

  EXPECT_EQ(manager_->OpenFolder("unknown").error().text(), "download task not found");
}

TEST_F(OpenFolderTest, OnlyAFailureToStartIsReported) {
  Task t;
  auto task = manager_->createTask(t);
  ASSERT_TRUE(task);
  {
    // A file manager that fails still counts as opened.
    std::ofstream(dir_ + "/bin/xdg-open") << "#!/bin/sh\nexit 3\n";
    EXPECT_TRUE(manager_->OpenFolder(task->ID));
  }
  testing::ScopedEnv empty("PATH", dir_ + "/nothing-here");
  EXPECT_FALSE(manager_->OpenFolder(task->ID));
}

}  // namespace
}  // namespace marrowlight::download
