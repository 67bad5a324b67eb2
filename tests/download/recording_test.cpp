// Recordings sent chunk by chunk to a real manager over a scratch folder: what a start refuses and creates,
// the size estimate and the chunk limit, finishing, cancelling, and what the state file and the folder hold
// at each step. FFmpeg is never run here (recording_itest.cpp runs it).
#include "download/recording.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <set>
#include <string>

#include "download/manager.hpp"
#include "platform/files.hpp"
#include "proxy/subtitle.hpp"
#include "support/download_fixture.hpp"
#include "support/test_paths.hpp"

namespace marrowlight::download {
namespace {

namespace fs = std::filesystem;
using testing::readBinary;

// No test here burns these in, so it only matters that the text is not empty and is below the size
// limit.
constexpr std::string_view kSubtitles = "1\n00:00:00,000 --> 00:00:01,000\nHello\n";

// No size or duration is set, so the estimated total is 0 unless a test adds one of them.
model::Media capture(const std::string& title) {
  model::Media m;
  m.Kind = "capture";
  m.CaptureTarget = "video";
  m.Title = title;
  m.Site = "example";
  return m;
}

// The media is taken by value, so the caller's object stays unchanged and a plain and a subtitled
// variant can come from the same call.
model::Media withSubtitles(model::Media m) {
  m.SubtitleMode = "original";
  m.SubtitleText = kSubtitles;
  return m;
}

// A manager on a fresh folder per test. `ffmpeg_` says whether the manager finds FFmpeg (it is never run).
class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder carries the test's name, so tests do not see each other's files. It is emptied
    // before the manager opens, because a manager loads the state file it finds there.
    dir_ = fs::path(testing::scratchDir()) /
           ("recording-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    manager_ = open();
  }

  // Each call uses the same paths, so a second manager finds what the first one saved; that is how
  // a restart is played. The earlier manager should be gone by then.
  std::unique_ptr<Manager> open() {
    Manager::Options o;
    o.root = root().string();
    o.statePath = (dir_ / "state" / "downloads.json").string();
    o.flushInterval = std::chrono::hours(1);  // progress reaches the file only with a state change here
    // The flag is read through `this` when the manager asks, not when the manager is built, so a
    // test can change ffmpeg_ between two starts.
    o.detectFFmpeg = [this] {
      return ffmpeg::Info{ffmpeg_, ffmpeg_ ? "/usr/bin/ffmpeg" : "", "environment", ""};
    };
    return std::make_unique<Manager>(o);
  }

  fs::path root() const { return dir_ / "Downloads"; }
  // The names in the download folder.
  std::set<std::string> files() const {
    // The iterator throws when the folder does not exist, so callers must know that it has been
    // created.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(root()))
      names.insert(platform::utf8String(e.path().filename()));
    return names;
  }
  // The tasks as the state file holds them.
  std::vector<Task> saved() const {
    // A state file that cannot be decoded reads as an empty list, so a test fails on its size
    // check or on at(0).
    return decodeTaskList(readBinary(manager_->statePath())).value_or(std::vector<Task>{});
  }
  // A refused start is recorded as a failure and gives an empty task. The check cannot be an
  // ASSERT, because gtest allows those only in functions that return void.
  Task started(const model::Media& media) {
    auto task = manager_->StartCapture(media);
    EXPECT_TRUE(task) << task.error().text();
    return task.value_or(Task{});
  }

  fs::path dir_;
  bool ffmpeg_ = true;
  // Declared last and so destroyed first: the manager holds a callback that reads ffmpeg_ and must
  // not outlive it.
  std::unique_ptr<Manager> manager_;
};

// Each case differs in one point from a start that would be accepted, so its error can have only
// that cause. One manager serves all the cases, so anything an earlier one left behind would also
// fail a later one.
TEST_F(RecordingTest, RefusedStartsCreateNothing) {
  auto kind = capture("x");
  kind.Kind = "progressive";
  auto tab = capture("x");
  tab.CaptureTarget = "tab";
  auto noTarget = capture("x");
  noTarget.CaptureTarget = "";
  auto modeWithoutText = capture("x");
  modeWithoutText.SubtitleMode = "original";
  auto badMode = withSubtitles(capture("x"));
  badMode.SubtitleMode = "fancy";
  auto tooLarge = withSubtitles(capture("x"));
  // One byte over the limit, the smallest text that has to be refused.
  tooLarge.SubtitleText = std::string(proxy::kMaxSubtitleBytes + 1, 'a');
  struct Case {
    const char* name;
    model::Media media;
    bool ffmpeg;
    std::string error;
  } cases[] = {
      {"not a capture", kind, true, "this browser media cannot be uploaded"},
      {"a tab", tab, true, "this browser media cannot be uploaded"},
      {"no target", noTarget, true, "this browser media cannot be uploaded"},
      {"mode without text", modeWithoutText, true,
       "subtitle embedding was requested but subtitle data is empty"},
      {"unknown mode", badMode, true, "subtitle mode is invalid"},
      {"subtitles too large", tooLarge, true, "subtitle data is too large"},
      {"subtitles without FFmpeg", withSubtitles(capture("x")), false,
       "subtitle embedding requires the FFmpeg compatibility component"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ffmpeg_ = c.ffmpeg;
    auto task = manager_->StartCapture(c.media);
    ASSERT_FALSE(task);
    EXPECT_EQ(task.error().text(), c.error);
    EXPECT_TRUE(manager_->List().empty());
    // The folder may be absent or empty, and it has to be tested for first because files() throws
    // on a missing one.
    EXPECT_TRUE(!fs::exists(root()) || files().empty());
    EXPECT_FALSE(fs::exists(manager_->statePath()));
  }
}

TEST_F(RecordingTest, StartChoosesTheOutputAndWritesTheState) {
  const Task first = started(capture("  Clip  "));
  EXPECT_EQ(first.Title, "Clip");
  EXPECT_EQ(first.Site, "example");
  EXPECT_EQ(first.Kind, "capture-recording");
  EXPECT_EQ(first.Status, "recording");
  EXPECT_EQ(first.Threads, 1);
  EXPECT_EQ(first.Directory, root().string());
  EXPECT_EQ(first.FilePath, (root() / "Clip.webm").string());
  EXPECT_EQ(first.FileName, "Clip.webm");
  EXPECT_EQ(first.TotalBytes, 0);
  EXPECT_EQ(first.SubtitleMode, "");
  // The temporary file exists from the start, empty and readable by its owner alone, and so
  // reserves the name before any chunk arrives.
  EXPECT_TRUE(testing::hasMode((root() / "Clip.webm.part").string(), 0600));
  EXPECT_EQ(fs::file_size(root() / "Clip.webm.part"), 0u);
  ASSERT_EQ(saved().size(), 1u);
  // Comparing whole tasks shows that each compared field survives the way through the state file.
  EXPECT_EQ(saved()[0], first);

  // The open recording holds its name although nothing is at Clip.webm yet.
  EXPECT_EQ(started(capture("Clip")).FileName, "Clip (2).webm");
  const Task subtitled = started(withSubtitles(capture("Clip")));
  // Names are compared with their extension: "Clip.mp4" is free although two open recordings hold
  // "Clip.webm" and "Clip (2).webm".
  EXPECT_EQ(subtitled.FileName, "Clip.mp4");
  EXPECT_EQ(subtitled.SubtitleMode, "original");
  // A title of blanks cleans to nothing and gets the default name.
  EXPECT_EQ(started(capture(" ")).FileName, "Marrowlight 视频.webm");
  EXPECT_EQ(files(), (std::set<std::string>{"Clip.webm.part", "Clip (2).webm.part", "Clip.mp4.part",
                                            "Marrowlight 视频.webm.part"}));
  EXPECT_EQ(saved().size(), 4u);
}

#ifndef _WIN32  // (making links takes a privilege there)
// Something at the temporary name (another host's recording, a planted link) is never written through nor
// taken over: the recording reserves the next free name.
TEST_F(RecordingTest, StartPassesOverATakenTemporaryNameWithoutFollowingIt) {
  // The test creates the folder itself because the files in the way must be there before the first
  // start.
  fs::create_directories(root());
  const fs::path victim = dir_ / "victim.txt";
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, root() / "Old.webm.part");
  std::ofstream(root() / "Busy.webm.part") << "another host's bytes";
  const Task task = started(capture("Old"));
  const Task busy = started(capture("Busy"));
  EXPECT_EQ(task.FileName, "Old (2).webm");
  EXPECT_EQ(busy.FileName, "Busy (2).webm");
  // The chunks are needed for the checks below: opening the wrong file might go unnoticed, but
  // writing into it changes its content.
  ASSERT_TRUE(manager_->AppendCapture(task.ID, "new"));
  ASSERT_TRUE(manager_->AppendCapture(busy.ID, "mine"));
  EXPECT_EQ(readBinary(victim), "keep me");
  // The link must still be a link; deleting it and putting a new file in its place would also have
  // left the victim intact.
  EXPECT_TRUE(fs::is_symlink(root() / "Old.webm.part"));
  EXPECT_EQ(readBinary(root() / "Old (2).webm.part"), "new");
  EXPECT_EQ(readBinary(root() / "Busy.webm.part"), "another host's bytes");
  EXPECT_EQ(readBinary(root() / "Busy (2).webm.part"), "mine");
}
#endif

// The estimate is 516,000 bytes per second: 60 s give 30,960,000 and half a second gives 258,000.
// A positive size wins over the duration, a size of 0 or -1 counts as unknown, and a duration of 0
// or less gives 0. A product too large for the type is held at its maximum, since converting such
// a double is undefined in C++.
TEST_F(RecordingTest, SizeEstimate) {
  struct Case {
    std::int64_t size;
    double duration;
    std::int64_t expected;
  } cases[] = {
      {0, 60, 30'960'000},
      {0, 0.5, 258'000},
      {5000, 60, 5000},
      {-1, 10, 5'160'000},
      {0, 0, 0},
      {0, -5, 0},
      {0, 1e300, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    auto m = capture("x");
    m.Size = c.size;
    m.Duration = c.duration;
    EXPECT_EQ(estimatedCaptureBytes(m), c.expected) << c.size << " " << c.duration;
  }

  auto m = capture("Minute");
  m.Duration = 60;
  const Task task = started(m);
  EXPECT_EQ(task.TotalBytes, 30'960'000);
  // A quarter of the estimate, despite the variable's name, and below the chunk limit of 8,388,608
  // bytes.
  const std::string half(7'740'000, 'x');
  ASSERT_TRUE(manager_->AppendCapture(task.ID, half));
  auto after = manager_->AppendCapture(task.ID, half);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->DownloadedBytes, 15'480'000);
  // 15,480,000 of 30,960,000 bytes is 50 percent, yet the task shows 45, nine tenths of that. The
  // total is only a guess while recording; 100 comes with the finish.
  EXPECT_EQ(after->Progress, 45);
}

// A chunk of exactly 8 MiB is accepted and one byte more is refused. The refusal does not end the
// recording: the later "tail" is still appended straight after the first chunk.
TEST_F(RecordingTest, ChunksAreWrittenInOrderWithinTheLimit) {
  const Task task = started(capture("Clip"));
  const std::string largest(kMaxCaptureChunkBytes, 'a');
  auto accepted = manager_->AppendCapture(task.ID, largest);
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_EQ(accepted->DownloadedBytes, 8'388'608);

  const Task before = manager_->Get(task.ID).value();
  auto refused = manager_->AppendCapture(task.ID, largest + "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "capture chunk is too large");
  EXPECT_EQ(manager_->Get(task.ID), before);
  auto empty = manager_->AppendCapture(task.ID, "");
  ASSERT_TRUE(empty);
  // An empty chunk succeeds and changes nothing in the task.
  EXPECT_EQ(*empty, before);

  ASSERT_TRUE(manager_->AppendCapture(task.ID, "tail"));
  EXPECT_EQ(readBinary(root() / "Clip.webm.part"), largest + "tail");
  EXPECT_EQ(manager_->Get(task.ID)->DownloadedBytes, 8'388'612);
  EXPECT_EQ(saved().at(0).DownloadedBytes, 0) << "the state file is not written per chunk";
  // Sets the status the task already has, just to cause a write of the state file; the flush
  // interval of an hour rules out a timed one.
  manager_->setState(task.ID, "recording", "", true);
  EXPECT_EQ(saved().at(0).DownloadedBytes, 8'388'612) << "a state change writes the progress too";

  EXPECT_EQ(manager_->AppendCapture("unknown", "x").error().text(), "capture download is not active");
  // An empty chunk for an unknown ID gives a different error from a chunk with data: it is
  // answered by looking up the task, without asking for an active recording.
  EXPECT_EQ(manager_->AppendCapture("unknown", "").error().text(), "download task not found");
}

TEST_F(RecordingTest, FinishPutsTheFileInPlaceOnce) {
  const Task task = started(capture("Clip"));
  ASSERT_TRUE(manager_->AppendCapture(task.ID, "one"));
  ASSERT_TRUE(manager_->AppendCapture(task.ID, "two"));
  auto finished = manager_->FinishCapture(task.ID);
  ASSERT_TRUE(finished) << finished.error().text();
  EXPECT_EQ(finished->Status, "completed");
  EXPECT_EQ(finished->Progress, 100);
  EXPECT_EQ(finished->DownloadedBytes, 6);
  // No duration was given, so the total was 0 until the finish set it to the 3 + 3 bytes received.
  EXPECT_EQ(finished->TotalBytes, 6);
  EXPECT_EQ(readBinary(root() / "Clip.webm"), "onetwo");
  EXPECT_EQ(files(), (std::set<std::string>{"Clip.webm"}));
  EXPECT_EQ(saved().at(0), *finished);

  EXPECT_EQ(manager_->AppendCapture(task.ID, "x").error().text(), "capture download is not active");
  auto again = manager_->FinishCapture(task.ID);
  ASSERT_TRUE(again) << again.error().text();
  // Finishing twice gives the same task again, so a client that lost the first answer can repeat
  // the call. An ID that was never started is still an error.
  EXPECT_EQ(*again, *finished);
  EXPECT_EQ(manager_->FinishCapture("unknown").error().text(), "capture download is not active");
  EXPECT_TRUE(manager_->Remove(task.ID));
  // Removing the task only takes it off the list; the finished file stays.
  EXPECT_EQ(readBinary(root() / "Clip.webm"), "onetwo");
}

// The name chosen at the start is reserved only by the temporary file, so another program can
// still create the final name during the recording. The finish must then take the next free one
// and keep both files.
TEST_F(RecordingTest, FinishNeverReplacesAFileThatAppearedMeanwhile) {
  const Task task = started(capture("Clip"));
  ASSERT_TRUE(manager_->AppendCapture(task.ID, "ours"));
  std::ofstream(root() / "Clip.webm") << "theirs";
  auto finished = manager_->FinishCapture(task.ID);
  ASSERT_TRUE(finished) << finished.error().text();
  EXPECT_EQ(finished->FilePath, (root() / "Clip (2).webm").string());
  EXPECT_EQ(finished->FileName, "Clip (2).webm");
  EXPECT_EQ(readBinary(root() / "Clip (2).webm"), "ours");
  EXPECT_EQ(readBinary(root() / "Clip.webm"), "theirs");
  // The path changed after the start, so the new one has to be saved too; otherwise a restart
  // would point the task at the other program's file.
  EXPECT_EQ(saved().at(0).FilePath, finished->FilePath);
}

// A recording has no worker to wait for, so Cancel answers "canceled" at once, where a download
// answers "canceling". Removal is refused before the cancel and allowed after it.
TEST_F(RecordingTest, CancelEndsTheRecordingWithinTheCall) {
  const Task task = started(capture("Clip"));
  ASSERT_TRUE(manager_->AppendCapture(task.ID, "data"));
  EXPECT_EQ(manager_->Remove(task.ID).error().text(), "active download task cannot be removed");
  auto canceled = manager_->Cancel(task.ID);
  ASSERT_TRUE(canceled) << canceled.error().text();
  EXPECT_EQ(canceled->Status, "canceled");
  EXPECT_EQ(canceled->Error, "");
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(saved().at(0).Status, "canceled");

  EXPECT_EQ(manager_->AppendCapture(task.ID, "more").error().text(), "capture download is not active");
  auto finished = manager_->FinishCapture(task.ID);
  ASSERT_TRUE(finished) << "an ended recording is answered as it is";
  EXPECT_EQ(finished->Status, "canceled");
  // The late finish must not bring the cancelled file back.
  EXPECT_TRUE(files().empty());
  EXPECT_TRUE(manager_->Remove(task.ID));
}

// The process ended while recording: the task reads "failed" after a restart, and its temporary file goes
// (a recording cannot be resumed: the browser's recorder is gone).
TEST_F(RecordingTest, ARestartEndsAnOpenRecording) {
  const Task task = started(capture("Clip"));
  ASSERT_TRUE(manager_->AppendCapture(task.ID, "data"));
  // The old manager must be destroyed first: assigning directly would run open() while it still
  // existed, with two managers on the same state file and folder.
  manager_.reset();
  manager_ = open();
  const Task after = manager_->Get(task.ID).value();
  EXPECT_EQ(after.Status, "failed");
  EXPECT_EQ(after.Error, kInterruptedError);
  EXPECT_FALSE(after.Resumable);
  EXPECT_FALSE(fs::exists(root() / "Clip.webm.part"));
  EXPECT_EQ(manager_->AppendCapture(task.ID, "x").error().text(), "capture download is not active");
}

}  // namespace
}  // namespace marrowlight::download
