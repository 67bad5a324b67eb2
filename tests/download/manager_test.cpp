/*
 * Drives a download manager through a task's life, from creation through progress, cancel and
 * finish to removal, and checks both the answers it gives and the JSON file it leaves behind. The
 * fixture hands each test its own folder and a clock that stands still until the test adds seconds
 * to it. Opening a second manager on the same paths plays a restart, or another host sharing the
 * list, while the first may still be open. Tests that need a given starting state write the state
 * file first and open the manager afterwards, because loading and sweeping happen on opening. The
 * tests without the fixture check static helpers and time formatting.
 */
#include "download/manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"
#include "util/json.hpp"

namespace marrowlight::download {
namespace {

namespace fs = std::filesystem;
using util::Json;

constexpr std::int64_t kStart = 1740831307;  // 2025-03-01T12:15:07Z
// Compared whole with the error that loading gives a task it finds active, so this text and the
// manager's must change together.
constexpr std::string_view kInterrupted = "下载在 Marrowlight 上次退出时中断，请重新开始";

// A file that cannot be opened reads as an empty string, so a missing state file shows up as a
// failed comparison. Binary mode keeps line ends as they are for the exact-text checks.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates the parent folder first, since the state file's folder does not exist before the first
// write. The temporary stream closes at the end of the statement, so the bytes are in the file
// before a manager opens it.
void writeAll(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A manager on a fresh folder per test, with a clock the test moves, in UTC so that times read "...Z".
class ManagerTest : public ::testing::Test {
 protected:
  // The TZ override is a member initializer and so is already in place here; tzset makes the C
  // library take it up before any time is formatted.
  void SetUp() override {
    ::tzset();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = testing::scratchDir() + "/manager-" + info->name();
    // Scratch folders are named after the test, so a repeated run would otherwise start with the
    // state file of the one before.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // The override has to end before tzset runs. In the other order the C library would keep UTC for
  // whatever test follows.
  void TearDown() override {
    tz_.reset();
    ::tzset();
  }

  std::string root() const { return dir_ + "/downloads"; }
  std::string statePath() const { return dir_ + "/data/Marrowlight/downloads.json"; }

  // Each call builds a separate manager over the same root and state file, so calling it while
  // another is alive gives two hosts on one list. The clock lambda captures the fixture, so no
  // manager may outlive its test.
  std::unique_ptr<Manager> open() {
    Manager::Options options;
    options.root = root();
    options.statePath = statePath();
    options.now = [this] { return std::chrono::system_clock::from_time_t(seconds_.load()); };
    return std::make_unique<Manager>(std::move(options));
  }

  // A failed creation is recorded and an empty Task returned, so the test goes on to report its
  // other checks instead of reading an absent value. With the status left empty the manager
  // chooses "queued".
  Task create(Manager& m, const std::string& title, CancelHandle cancel = {}, std::string status = "") {
    Task t;
    t.Title = title;
    t.Site = "example";
    t.Kind = "progressive";
    t.Threads = 4;
    t.Status = std::move(status);
    auto created = m.createTask(t, std::move(cancel));
    EXPECT_TRUE(created) << created.error().text();
    return created.value_or(Task{});
  }

  std::vector<std::string> ids(const std::vector<Task>& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(t.ID);
    return out;
  }

  // Optional so that TearDown can end the override itself, before the fixture is destroyed.
  std::optional<testing::ScopedEnv> tz_{std::in_place, "TZ", "UTC0"};
  // Atomic because some tests drive the manager from several threads, and it may ask for the time
  // on any of them.
  std::atomic<std::int64_t> seconds_{kStart};
  std::string dir_;
};

TEST_F(ManagerTest, FirstStartHasNoTasksAndWritesNothingUntilTheFirstTask) {
  auto m = open();
  EXPECT_TRUE(m->List().empty());
  EXPECT_TRUE(fs::is_directory(root()));
  EXPECT_FALSE(fs::exists(statePath()));
  // The two calls treat an unknown ID differently: Cancel reports an error, while Remove succeeds
  // because the task is already absent.
  EXPECT_EQ(m->Cancel("nope").error().text(), "download task not found");
  EXPECT_TRUE(m->Remove("nope"));
  EXPECT_FALSE(fs::exists(statePath())) << "neither Cancel nor Remove of an unknown ID writes";

  Task a = create(*m, "A");
  // 24 characters of 6 bits each, 144 bits in all. The alphabet has no '/' or '.', which lets an
  // ID be part of a folder name, as in the sweep test below.
  EXPECT_EQ(a.ID.size(), 24u);
  EXPECT_EQ(a.ID.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(a.Status, "queued");
  EXPECT_EQ(a.Directory, root());
  EXPECT_EQ(a.CreatedAt, "2025-03-01T12:15:07Z");
  EXPECT_EQ(a.UpdatedAt, a.CreatedAt);
  EXPECT_TRUE(testing::hasMode(statePath(), 0600));
  // The table is written under this name and then put in place of the real file, so nothing may be
  // left here after a successful write.
  EXPECT_FALSE(fs::exists(statePath() + ".new"));
}

TEST_F(ManagerTest, StateFileTextIsExact) {
  auto m = open();
  // "&", "<", ">", U+2028 and an invalid byte in a title; an "&" in a path.
  Task a = create(*m, "Tom & Jerry <live>\xE2\x80\xA8\xFF");
  // 65 seconds after 12:15:07 is 12:16:12, the creation time expected for B; the further 3600
  // seconds give its update time, 13:16:12. A is not touched again and keeps its first time in
  // both fields.
  seconds_ += 65;
  Task b = create(*m, "B");
  m->setOutput(b.ID, "/videos/a&b.mp4");
  m->setSegments(b.ID, 3);
  m->completeSegment(b.ID);
  seconds_ += 3600;
  m->setState(b.ID, "failed", "media server returned HTTP 404", true);

  // The newer task comes first. Its progress is one segment of three, 1 * 90 / 3 = 30. Fields
  // without a value, such as A's file name, error and segment counts, are left out, while progress
  // and byte counts are written even at zero. B has failed and so carries no owner.
  const std::string expected = R"([
  {
    "id": ")" + b.ID + R"(",
    "title": "B",
    "site": "example",
    "kind": "progressive",
    "status": "failed",
    "fileName": "a\u0026b.mp4",
    "filePath": "/videos/a\u0026b.mp4",
    "directory": )" + util::Json(root()).dump() +
                               R"(,
    "progress": 30,
    "downloadedBytes": 0,
    "totalBytes": 0,
    "completedSegments": 1,
    "totalSegments": 3,
    "threads": 4,
    "error": "media server returned HTTP 404",
    "createdAt": "2025-03-01T12:16:12Z",
    "updatedAt": "2025-03-01T13:16:12Z"
  },
  {
    "id": ")" + a.ID + R"(",
    "title": "Tom \u0026 Jerry \u003clive\u003e\u2028)" +
                               "\xEF\xBF\xBD" + R"(",
    "site": "example",
    "kind": "progressive",
    "status": "queued",
    "directory": )" + util::Json(root()).dump() +
                               R"(,
    "progress": 0,
    "downloadedBytes": 0,
    "totalBytes": 0,
    "threads": 4,
    "createdAt": "2025-03-01T12:15:07Z",
    "updatedAt": "2025-03-01T12:15:07Z",
    "owner": ")" + m->hostID() + R"("
  }
])";
  // The running task names the host that runs it (only in the file: the extension never sees "owner").
  EXPECT_EQ(readAll(statePath()), expected);
  EXPECT_FALSE(toJson(m->Get(a.ID).value()).contains("owner"));

  // Read back: the escapes come back as the characters, the invalid byte as U+FFFD.
  auto again = open()->Get(a.ID);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Title, "Tom & Jerry <live>\xE2\x80\xA8\xEF\xBF\xBD");
  EXPECT_EQ(open()->Get(b.ID)->FileName, "a&b.mp4");

  // An active task cannot be removed, so A has to end first; B has already failed. Removing the
  // last task leaves an empty array, not an absent file.
  m->setState(a.ID, "canceled", "", false);
  ASSERT_TRUE(m->Remove(a.ID));
  ASSERT_TRUE(m->Remove(b.ID));
  EXPECT_EQ(readAll(statePath()), "[]");
}

TEST_F(ManagerTest, LoadEndsEveryActiveTaskAndKeepsFileOrder) {
  struct Case {
    std::string status;
    std::string afterLoad;
  } cases[] = {{"queued", "failed"},    {"completed", "completed"}, {"downloading", "failed"},
               {"failed", "failed"},    {"merging", "failed"},      {"canceled", "canceled"},
               {"recording", "failed"}, {"canceling", "failed"}};
  Json file = Json::array();
  for (const auto& c : cases) {
    file.push_back({{"id", "id-" + c.status},
                    {"title", "T " + c.status},
                    {"status", c.status},
                    {"progress", 40},
                    {"error", c.status == "failed" ? "earlier error" : ""},
                    {"futureKey", {{"x", 1}}}});  // unknown keys are ignored; missing keys stay empty
  }
  // Indented by one space where the manager writes two, so loading cannot depend on its own
  // layout.
  const std::string text = file.dump(1);
  writeAll(statePath(), text);

  auto m = open();
  auto list = m->List();
  // Fatal on a mismatch because the loop below pairs tasks and cases by index.
  ASSERT_EQ(list.size(), std::size(cases));
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(list[i].ID, "id-" + c.status) << "file order kept";
    EXPECT_EQ(list[i].Status, c.afterLoad) << c.status;
    std::string error = c.status == "failed" ? "earlier error" : "";
    // Only a task whose status was changed by loading gets the new text. "queued" becomes "failed"
    // with the interrupted message, whereas a task that was already "failed" keeps "earlier
    // error".
    if (c.afterLoad != c.status) error = kInterrupted;
    EXPECT_EQ(list[i].Error, error) << c.status;
    EXPECT_EQ(list[i].Progress, 40);
    EXPECT_EQ(list[i].Kind, "");
  }
  // No host owns those tasks (the file names none): loading writes them down as interrupted at once, so that
  // every other host sees them so too.
  auto written = decodeTaskList(readAll(statePath()));
  // Decoded straight from the file: opening another manager would end the active tasks itself and
  // so hide a missing write.
  ASSERT_TRUE(written);
  ASSERT_EQ(written->size(), std::size(cases));
  EXPECT_EQ((*written)[0].Status, "failed");
  EXPECT_EQ((*written)[0].Error, kInterrupted);
  EXPECT_EQ((*written)[1].Status, "completed");
}

// The files that were set aside beside the state file, by contents.
std::vector<std::string> setAside(const std::string& statePath) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(fs::path(statePath).parent_path())) {
    // Only the prefix is matched, so the test does not depend on what the manager appends to keep
    // such names apart.
    if (entry.path().filename().string().starts_with("downloads.json.unreadable-")) {
      out.push_back(readAll(entry.path().string()));
    }
  }
  return out;
}

TEST_F(ManagerTest, UnreadableStateFileIsSetAsideAndReadableTasksKept) {
  struct Case {
    std::string text;
    std::size_t kept;  // readable tasks
  } cases[] = {
      {"{not json", 0},
      {"{\"id\":\"x\"}", 0},
      // One broken entry costs only itself.
      {R"([{"id":"x","progress":"high"},{"id":"y","status":"completed"},7,{"title":"no id"}])", 1},
  };
  // In the last case only "y" is kept: "x" has text for its progress, 7 is not an object and the
  // third entry has no ID. Adding a task afterwards must give one more than was kept, which shows
  // that the list can be written again after the damage.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Clears what the previous case set aside; otherwise the check for exactly one such file would
    // count it too.
    fs::remove_all(fs::path(statePath()).parent_path());
    writeAll(statePath(), c.text);
    auto m = open();
    EXPECT_EQ(m->List().size(), c.kept);
    // Never deleted: the file as it was is beside the list, renamed (or copied, when tasks were kept).
    EXPECT_EQ(setAside(statePath()), std::vector<std::string>{c.text});
    create(*m, "A");
    EXPECT_EQ(decodeTaskList(readAll(statePath())).value().size(), c.kept + 1);
  }
}

TEST_F(ManagerTest, NewestFirstInListFileAndAfterRestart) {
  auto m = open();
  Task a = create(*m, "A");
  Task b = create(*m, "B");
  Task c = create(*m, "C");
  const std::vector<std::string> expected{c.ID, b.ID, a.ID};
  EXPECT_EQ(ids(m->List()), expected);
  EXPECT_EQ(ids(decodeTaskList(readAll(statePath())).value()), expected);

  m->finish(b.ID);
  auto restarted = open();
  EXPECT_EQ(ids(restarted->List()), expected);
  EXPECT_EQ(restarted->Get(b.ID)->Status, "completed");

  // B sits in the middle, so its removal shows that the others keep their order. It can go because
  // it is completed, and the manager removing it is not the one that created it.
  ASSERT_TRUE(restarted->Remove(b.ID));
  EXPECT_EQ(ids(open()->List()), (std::vector<std::string>{c.ID, a.ID}));
}

TEST_F(ManagerTest, LeftoverNewFileIsNotReadAndIsReplacedWhole) {
  auto m = open();
  Task a = create(*m, "A");
  const std::string before = readAll(statePath());
  // A crash while writing left a half-written temporary file beside the real one.
  writeAll(statePath() + ".new", "[\n  {\n    \"id\": \"half");
  auto restarted = open();
  EXPECT_EQ(ids(restarted->List()), (std::vector<std::string>{a.ID}));
  // The queued task names the first manager as its owner and that manager is still open, so
  // loading leaves the task active and the file byte for byte the same.
  EXPECT_EQ(readAll(statePath()), before);
  EXPECT_FALSE(fs::exists(statePath() + ".new")) << "leftover temporaries go at the start";

  // While the table is written again and again, the file is always there and always a whole table.
  std::atomic<bool> done{false};
  std::atomic<int> missing{0}, broken{0}, reads{0};
  // Reads the file directly while the main thread rewrites it, with no lock shared between them.
  // The table holds at least one task throughout, so an empty list counts as broken just like text
  // that does not decode.
  std::thread reader([&] {
    while (!done.load()) {
      std::ifstream in(statePath(), std::ios::binary);
      if (!in.is_open()) {
        ++missing;
        continue;
      }
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto tasks = decodeTaskList(text);
      if (!tasks || tasks->empty()) ++broken;
      ++reads;
    }
  });
  // Written by the host that runs the task (only the owner changes a task).
  Task b = create(*restarted, "B");
  for (int i = 0; i < 100; ++i) restarted->setOutput(b.ID, root() + "/v" + std::to_string(i) + ".mp4");
  // Must be set before the join, since the reader loops until it sees it.
  done = true;
  reader.join();
#ifndef _WIN32  // there an open can meet the replacement midway and fail; a reader tries again
  EXPECT_EQ(missing.load(), 0);
#endif
  EXPECT_EQ(broken.load(), 0);
  // Without a single read, the zero counts above would pass with nothing checked.
  EXPECT_GT(reads.load(), 0);
  EXPECT_FALSE(fs::exists(statePath() + ".new"));
  EXPECT_EQ(open()->Get(b.ID)->FileName, "v99.mp4");
}

TEST_F(ManagerTest, CancelAndRemoveByState) {
  struct Case {
    std::string status;
    bool removable;
    std::string afterCancel;
    bool cancelCalled;
  } cases[] = {
      {"queued", false, "canceling", true},     {"downloading", false, "canceling", true},
      {"merging", false, "canceling", true},    {"recording", false, "canceling", true},
      {"canceling", false, "canceling", false}, {"completed", true, "completed", false},
      {"failed", true, "failed", false},        {"canceled", true, "canceled", false},
  };
  auto m = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    int calls = 0;
    // The handle refers to a counter that lives for one iteration, so the task must be ended and
    // removed before the loop body finishes.
    Task t = create(*m, c.status, CancelHandle{[&calls] { ++calls; }, false});
    if (c.status != "queued") m->setState(t.ID, c.status, c.status == "failed" ? "boom" : "", true);
    const Task before = m->Get(t.ID).value();
    // Moves the clock so that any change made by Remove or Cancel shows in the update time;
    // without it a touched task could still compare equal.
    seconds_ += 10;

    auto removed = m->Remove(t.ID);
    EXPECT_EQ(static_cast<bool>(removed), c.removable);
    if (!c.removable) {
      EXPECT_EQ(removed.error().text(), "active download task cannot be removed");
      EXPECT_EQ(m->Get(t.ID), before) << "a refused Remove changes nothing";
    }
    if (c.removable) {
      EXPECT_FALSE(m->Get(t.ID));
      EXPECT_EQ(m->Cancel(t.ID).error().text(), "download task not found");
      EXPECT_EQ(decodeTaskList(readAll(statePath())).value().size(), 0u);
      // Goes back with its ended status, which createTask keeps. The task is then read from the
      // list so that the checks below do not rely on its ID staying the same.
      ASSERT_TRUE(m->createTask(before));  // put it back for the Cancel checks
      t = m->List().front();
    }

    const Task listed = m->Get(t.ID).value();
    auto canceled = m->Cancel(t.ID);
    ASSERT_TRUE(canceled);
    EXPECT_EQ(canceled->Status, c.afterCancel);
    // A task already "canceling" is accepted again, but its handle is not run a second time.
    EXPECT_EQ(calls, c.cancelCalled ? 1 : 0);
    if (c.afterCancel == c.status) {
      EXPECT_EQ(*canceled, listed) << "answered unchanged";
    } else {
      EXPECT_NE(canceled->UpdatedAt, listed.UpdatedAt);
      EXPECT_EQ(decodeTaskList(readAll(statePath())).value().front().Status, "canceling") << "written";
    }
    // Ends the task whatever its state so that Remove accepts it. The next case needs an empty
    // list: it checks for a size of zero and looks at the front entry.
    m->setState(t.ID, "canceled", "", true);
    ASSERT_TRUE(m->Remove(t.ID));
  }
  EXPECT_EQ(readAll(statePath()), "[]");
}

TEST_F(ManagerTest, CancelOfATaskEndedByItsHandleAnswersTheEndedTask) {
  auto m = open();
  // Captured by reference because the ID is known only once create returns; the handle runs later,
  // inside Cancel. It calls back into the same manager, so Cancel must not hold a plain lock that
  // setState or Remove needs while the handle runs.
  std::string id;
  // A recording is closed and set "canceled" by its handle before Cancel answers.
  Task t = create(*m, "R", CancelHandle{[&] { m->setState(id, "canceled", "", true); }, true}, "recording");
  id = t.ID;
  EXPECT_EQ(t.Status, "recording");
  auto canceled = m->Cancel(id);
  ASSERT_TRUE(canceled);
  EXPECT_EQ(canceled->Status, "canceled");
  EXPECT_EQ(decodeTaskList(readAll(statePath())).value().front().Status, "canceled");
  EXPECT_TRUE(m->Remove(id));

  // The handle may also drop the task; then it is gone.
  Task gone = create(*m, "G",
                     CancelHandle{[&] {
                                    m->setState(id, "canceled", "", false);
                                    (void)m->Remove(id);
                                  },
                                  true},
                     "recording");
  id = gone.ID;
  // Cancel has to look the task up again after the handle returns, since a result taken beforehand
  // would describe a task that no longer exists.
  EXPECT_EQ(m->Cancel(id).error().text(), "download task not found");
}

TEST_F(ManagerTest, ProgressRules) {
  using Step = std::function<void(Manager&, const std::string&)>;
  auto bytes = [](std::int64_t n) -> Step {
    return [n](Manager& m, const std::string& id) { m.addBytes(id, n); };
  };
  auto total = [](std::int64_t n) -> Step {
    return [n](Manager& m, const std::string& id) { m.addTotal(id, n); };
  };
  auto segments = [](int n) -> Step {
    return [n](Manager& m, const std::string& id) { m.setSegments(id, n); };
  };
  auto segment = [](Manager& m, const std::string& id) { m.completeSegment(id); };
  auto percent = [](int p) -> Step {
    return [p](Manager& m, const std::string& id) { m.setProgress(id, p); };
  };
  auto state = [](std::string s) -> Step {
    return [s](Manager& m, const std::string& id) { m.setState(id, s, "", false); };
  };
  auto finish = [](Manager& m, const std::string& id) { m.finish(id); };
  // Bytes and segments fill 0 to 90, multiplied before dividing: 500 of 1000 is 45, 3 of 4 is 270
  // / 4 = 67, and 1600 of 1000 stops at 90. With both counts the greater wins, 80 * 90 / 100 = 72
  // over 1 * 90 / 10 = 9. Going from 1 of 2 segments to 1 of 10 would mean 9, but progress stays
  // at 45. In these cases 100 comes from finish alone.
  struct Case {
    std::string name;
    std::vector<Step> steps;
    int progress;
  } cases[] = {
      {"half of the bytes", {total(1000), bytes(500)}, 45},
      {"integer division", {total(3), bytes(1)}, 30},
      {"more bytes than announced stay at 90", {total(1000), bytes(500), bytes(1100)}, 90},
      {"totals add up", {total(500), total(500), total(0), total(-7), bytes(500)}, 45},
      {"no total: bytes alone show nothing", {bytes(123456)}, 0},
      {"segments", {segments(4), segment, segment, segment}, 67},
      {"more segments than counted stay at 90", {segments(2), segment, segment, segment}, 90},
      {"the greater of bytes and segments", {total(100), bytes(80), segments(10), segment}, 72},
      {"a new segment count never lowers progress", {segments(2), segment, segments(10)}, 45},
      {"setProgress 100 is 99", {percent(100)}, 99},
      {"setProgress never lowers", {percent(96), percent(10)}, 96},
      {"merging raises to 92", {total(100), bytes(10), state("merging")}, 92},
      {"merging keeps a higher value", {percent(96), state("merging")}, 96},
      {"downloading does not raise", {state("downloading")}, 0},
      {"finish is 100", {total(1000), bytes(10), finish}, 100},
      {"finish after merging", {state("merging"), finish}, 100},
  };
  auto m = open();
  for (const auto& c : cases) {
    Task t = create(*m, c.name);
    for (const auto& step : c.steps) step(*m, t.ID);
    EXPECT_EQ(m->Get(t.ID)->Progress, c.progress) << c.name;
  }
}

TEST_F(ManagerTest, UpdatedAtMovesOnlyWithAChange) {
  auto m = open();
  Task t = create(*m, "T");
  const std::string created = t.UpdatedAt;
  // Moves the clock by one second, the smallest step the formatted time can show, before running
  // the step. True needs a stamp that both differs from the creation time and equals the present
  // one.
  auto updatedAfter = [&](const std::function<void()>& step) {
    seconds_ += 1;
    step();
    return m->Get(t.ID)->UpdatedAt != created &&
           m->Get(t.ID)->UpdatedAt == formatTime(std::chrono::system_clock::from_time_t(seconds_.load()));
  };
  // Runs before the clock moves, so the stamp still equals the creation time. It sets the value
  // that the next two steps repeat and undercut.
  m->setProgress(t.ID, 50);
  EXPECT_FALSE(updatedAfter([&] { m->setProgress(t.ID, 50); }));
  EXPECT_FALSE(updatedAfter([&] { m->setProgress(t.ID, 20); }));
  EXPECT_FALSE(updatedAfter([&] { m->addTotal(t.ID, 0); }));
  EXPECT_TRUE(updatedAfter([&] { m->setProgress(t.ID, 51); }));
  // A change in a count is enough: one more byte of total moves the stamp although progress stays
  // at 51.
  EXPECT_TRUE(updatedAfter([&] { m->addTotal(t.ID, 1); }));
  EXPECT_TRUE(updatedAfter([&] { m->setState(t.ID, "downloading", "", false); }));
  EXPECT_EQ(m->Get(t.ID)->CreatedAt, created);
}

TEST_F(ManagerTest, FinishTakesTheSizeOfTheFileAndClearsTheError) {
  auto m = open();
  Task t = create(*m, "F");
  const std::string path = root() + "/F.mp4";
  // The file must exist before finish, which measures it. Its 12345 bytes replace both the
  // announced 999 and the counted 5.
  writeAll(path, std::string(12345, 'x'));
  m->addTotal(t.ID, 999);
  m->addBytes(t.ID, 5);
  m->setOutput(t.ID, path);
  m->setState(t.ID, "merging", "transient", false);
  m->finish(t.ID);
  Task done = m->Get(t.ID).value();
  EXPECT_EQ(done.Status, "completed");
  EXPECT_EQ(done.Error, "");
  EXPECT_EQ(done.DownloadedBytes, 12345);
  EXPECT_EQ(done.TotalBytes, 12345);
  EXPECT_EQ(done.FileName, "F.mp4");
  EXPECT_EQ(open()->Get(t.ID), done) << "written";

  // Without a file the counts stay as they were.
  Task other = create(*m, "G");
  m->addTotal(other.ID, 999);
  m->addBytes(other.ID, 5);
  m->setOutput(other.ID, root() + "/missing.mp4");
  m->finish(other.ID);
  EXPECT_EQ(m->Get(other.ID)->TotalBytes, 999);
  EXPECT_EQ(m->Get(other.ID)->DownloadedBytes, 5);

  // A removed task's file stays on disk.
  ASSERT_TRUE(m->Remove(t.ID));
  EXPECT_TRUE(fs::exists(path));
}

// A path is held from setOutput on, through merging, and is free again once the task has failed,
// although a failed task still records the path.
TEST_F(ManagerTest, OutputTakenOnlyByUnfinishedTasks) {
  auto m = open();
  Task a = create(*m, "A");
  const std::string path = root() + "/A.mp4";
  EXPECT_FALSE(m->isOutputTaken(path));
  m->setOutput(a.ID, path);
  EXPECT_TRUE(m->isOutputTaken(path));
  m->setState(a.ID, "merging", "", false);
  EXPECT_TRUE(m->isOutputTaken(path));
  m->setState(a.ID, "failed", "x", true);
  EXPECT_FALSE(m->isOutputTaken(path));
}

TEST_F(ManagerTest, BookkeepingFromManyThreadsWhileListing) {
  auto m = open();
  Task bytesTask = create(*m, "bytes");
  Task segmentsTask = create(*m, "segments");
  constexpr int kThreads = 8, kEach = 500;
  // 8 workers times 500 steps of 10 bytes make 40000, exactly the total, and the 4000 segments
  // also match their count. Both tasks therefore end at 90, and a single lost update would leave a
  // count short.
  m->addTotal(bytesTask.ID, std::int64_t{kThreads} * kEach * 10);
  m->setSegments(segmentsTask.ID, kThreads * kEach);
  std::atomic<bool> done{false};
  std::thread lister([&] {
    while (!done.load()) {
      // Holds at any moment of the run, as nothing here calls finish and counting alone stops at
      // 90.
      for (const auto& t : m->List()) EXPECT_LE(t.Progress, 90);
      (void)m->Get(bytesTask.ID);
    }
  });
  std::vector<std::thread> workers;
  for (int i = 0; i < kThreads; ++i) {
    workers.emplace_back([&] {
      // Each worker asks for its own progress objects, so several of them update the same task at
      // once.
      auto bytes = m->progressFor(bytesTask.ID);
      auto segments = m->progressFor(segmentsTask.ID);
      for (int k = 0; k < kEach; ++k) {
        bytes->addBytes(10);
        segments->completeSegment();
      }
    });
  }
  for (auto& w : workers) w.join();
  m->setState(bytesTask.ID, "downloading", "", true);  // a write while the lister runs
  // Set only after the workers are joined, so that listing overlaps all of their updates. The
  // lister uses the manager and has to be joined before the test ends.
  done = true;
  lister.join();
  EXPECT_EQ(m->Get(bytesTask.ID)->DownloadedBytes, std::int64_t{kThreads} * kEach * 10);
  EXPECT_EQ(m->Get(bytesTask.ID)->Progress, 90);
  EXPECT_EQ(m->Get(segmentsTask.ID)->CompletedSegments, kThreads * kEach);
  EXPECT_EQ(m->Get(segmentsTask.ID)->Progress, 90);
}

TEST(TaskTime, LocalTimeWithNumericOffset) {
  // POSIX zone strings count hours west of UTC, so the sign is the reverse of the printed one:
  // "UTC-8" gives +08:00 and 20:15:07, "NST3:30" gives -03:30 and 08:45:07. A zero offset is
  // printed as "Z".
  struct Case {
    const char* tz;
    const char* text;
  } cases[] = {{"UTC0", "2025-03-01T12:15:07Z"},
               {"UTC-8", "2025-03-01T20:15:07+08:00"},
               {"NST3:30", "2025-03-01T08:45:07-03:30"}};
  for (const auto& c : cases) {
    testing::ScopedEnv tz("TZ", c.tz);
    ::tzset();
    // The 999 milliseconds must be dropped, not rounded up to the next second.
    EXPECT_EQ(formatTime(std::chrono::system_clock::from_time_t(kStart) + std::chrono::milliseconds(999)),
              c.text)
        << c.tz;
  }
  ::tzset();
}

TEST(ManagerDefaults, FoldersAndStateFile) {
  const std::string base = testing::scratchDir() + "/defaults";
  // The same path, whichever separators it is written with ('/' and '\\' are both separators on Windows).
  auto path = [](const std::string& text) { return fs::path(text).lexically_normal(); };
  {
    // Checked on every platform: when this variable is set it decides the path, which is why the
    // cases below unset it first.
    testing::ScopedEnv local("LOCALAPPDATA", base + "/local");
    EXPECT_EQ(path(Manager::defaultStatePath("/r")), path(base + "/local/Marrowlight/downloads.json"));
  }
#ifdef _WIN32
  {
    testing::ScopedEnv local("LOCALAPPDATA", std::nullopt);
    // With no data folder to use, the list falls back to a dot file inside the download root
    // passed in.
    EXPECT_EQ(path(Manager::defaultStatePath("/r")), path("/r/.marrowlight-downloads.json"));
  }
  testing::ScopedEnv home("USERPROFILE", base + "/home");
#else
  {
    testing::ScopedEnv local("LOCALAPPDATA", std::nullopt);
    testing::ScopedEnv xdg("XDG_DATA_HOME", base + "/xdg");
    EXPECT_EQ(Manager::defaultStatePath("/r"), base + "/xdg/Marrowlight/downloads.json");
  }
  testing::ScopedEnv home("HOME", base + "/home");
#endif
  EXPECT_EQ(path(Manager::defaultDownloadRoot()), path(base + "/home/Downloads/Marrowlight"));
}

// A running task's progress reaches the file once per flush interval, for the other hosts to show.
TEST_F(ManagerTest, ProgressReachesTheFileWithinTheFlushInterval) {
  Manager::Options options;
  options.root = root();
  options.statePath = statePath();
  // Short enough to wait for in a test. The options are built here because open() leaves the
  // interval at its default; the clock is left at its default as well.
  options.flushInterval = std::chrono::milliseconds(50);
  Manager m(std::move(options));
  Task t = create(m, "A");
  m.setState(t.ID, "downloading", "", true);
  m.addTotal(t.ID, 1000);
  m.addBytes(t.ID, 400);
  auto written = [&] {
    auto tasks = decodeTaskList(readAll(statePath()));
    // -1 stands for a table that cannot be read or is empty. It never equals 400, so the loop
    // below simply tries again.
    return tasks && !tasks->empty() ? tasks->front().DownloadedBytes : -1;
  };
  // Waits at least 2 seconds before giving up, some 40 flush intervals, and stops as soon as the
  // count arrives.
  for (int i = 0; i < 200 && written() != 400; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(written(), 400);
}

// The start's sweep removes only what tasks left: never a saved file whose name looks like a temporary, nor
// a file of the user's, nor the reservation of another task.
TEST_F(ManagerTest, TheSweepRemovesOnlyWhatTasksLeft) {
  fs::create_directories(root());
  // Sets the ID by hand, because the name of a task's working folder is built from it and the test
  // has to create that folder before the manager opens.
  auto task = [&](std::string id, std::string status, std::string file) {
    Task t;
    t.ID = std::move(id);
    t.Status = std::move(status);
    t.Kind = "progressive";
    t.Directory = root();
    t.FilePath = root() + "/" + file;
    return t;
  };
  const std::vector<Task> tasks = {task("completedaaaaaaaaaaaaaaa", "completed", "Eclipse.partial.mp4"),
                                   task("failedaaaaaaaaaaaaaaaaaa", "failed", "Broken.mp4"),
                                   // Its old FFmpeg partial name is the completed task's file.
                                   task("canceledaaaaaaaaaaaaaaaa", "canceled", "Eclipse")};
  writeAll(statePath(), encodeTaskList(tasks));
  // A reservation is the task's path with ".part" added, so "Broken.mp4.part" and "Eclipse.part"
  // belong to ended tasks. "notes.part" has the same ending but matches no task, and must stay.
  for (const char* name : {"Eclipse.partial.mp4", "notes.part", "Broken.mp4.part", "Eclipse.part"}) {
    writeAll(root() + "/" + name, "x");
  }
  fs::create_directories(root() + "/.marrowlight-failedaaaaaaaaaaaaaaaaaa");
  auto m = open();
  EXPECT_TRUE(fs::exists(root() + "/Eclipse.partial.mp4")) << "a completed task's file";
  EXPECT_TRUE(fs::exists(root() + "/notes.part")) << "a file no task made";
  EXPECT_FALSE(fs::exists(root() + "/Broken.mp4.part")) << "a failed task's reservation";
  EXPECT_FALSE(fs::exists(root() + "/.marrowlight-failedaaaaaaaaaaaaaaaaaa"));
  EXPECT_FALSE(fs::exists(root() + "/Eclipse.part")) << "the canceled task's reservation";
}

// An empty answer means there is no file to point at: the task did not complete, has no path, or
// its file is gone from the disk. Only the first of the two paths is created here.
TEST_F(ManagerTest, FileToShowOnlyForACompletedTaskWithItsFile) {
  const std::string file = root() + "/shown.mp4";
  const std::string gone = root() + "/gone.mp4";
  writeAll(file, "x");
  struct Case {
    std::string status, path, shown;
  } cases[] = {
      {"completed", file, file}, {"completed", gone, ""}, {"completed", "", ""},
      {"failed", file, ""},      {"canceled", file, ""},  {"downloading", file, ""},
  };
  for (const auto& c : cases) {
    Task t;
    t.Status = c.status;
    t.FilePath = c.path;
    EXPECT_EQ(Manager::fileToShow(t), c.shown) << c.status << " " << c.path;
  }
}

TEST(ManagerDefaults, FileLocationCommandByPlatform) {
  // The platform is passed in as text, so every system's command is checked wherever the test
  // runs. Windows and macOS can select a file and get the folder only when the file is empty;
  // xdg-open is given the folder in either case.
  struct Case {
    std::string platform, file;
    FileLocationCommand command;
  } cases[] = {
      {"windows/amd64", "C:\\d\\v.mp4", {"explorer.exe", {"/select,", "C:\\d\\v.mp4"}}},
      {"windows/amd64", "", {"explorer.exe", {"C:\\d"}}},
      {"darwin/arm64", "/d/v.mp4", {"open", {"-R", "/d/v.mp4"}}},
      {"darwin/arm64", "", {"open", {"/d"}}},
      {"linux/amd64", "/d/v.mp4", {"xdg-open", {"/d"}}},
      {"freebsd/amd64", "", {"xdg-open", {"/d"}}},
  };
  for (const auto& c : cases) {
    const std::string dir = c.platform.starts_with("windows") ? "C:\\d" : "/d";
    EXPECT_EQ(Manager::fileLocationCommand(c.platform, dir, c.file), c.command)
        << c.platform << " " << c.file;
  }
}

}  // namespace
}  // namespace marrowlight::download
