/*
 * Runs the platform's file operations against the real file system: positioned writes, unique and
 * replacing files, bounded reads, locks, tree removal, folder syncs and moves that refuse to
 * overwrite. A test mostly sets its files up with plain streams or std::filesystem, calls the
 * operation, and looks at the outcome by that same independent route, so a wrong write is not
 * hidden by an equally wrong read. Tests share no files, since the fixture gives each one a folder
 * of its own. Expected error texts come from the system's messages, through helpers that hide the
 * platform differences.
 */
#include "platform/files.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/error_text.hpp"
#else
#include <sys/stat.h>
#endif

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/error_text.hpp"
#ifndef _WIN32
#include "platform/posix/file_move.hpp"
#endif
#include "support/test_paths.hpp"

namespace marrowlight::platform {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test under the scratch folder.
class FilesTest : public ::testing::Test {
 protected:
  // Clearing the folder first matters because the fixture has no TearDown: files left by an
  // earlier run would break tests that need a path to be missing or count temporaries exactly.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The suite's name is not part of the folder's, so a second fixture built this way would share
    // a folder with any test of the same name.
    dir_ = testing::scratchDir() + "/files-" + info->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

// A file that cannot be opened also reads as an empty string, so comparing with "" does not by
// itself show that the file exists. Binary mode keeps Windows from translating line ends.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller goes on. Earlier contents are truncated.
void writeAll(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The system's text for a file that does not exist, and for a path whose folder does not exist.
std::string noFileText() {
#ifdef _WIN32
  return windows::systemErrorText(ERROR_FILE_NOT_FOUND);
#else
  return errnoText(ENOENT);
#endif
}
// Windows has a separate code for a missing folder, while POSIX reports ENOENT in both cases, so
// the two helpers give different texts only on Windows.
std::string noFolderText() {
#ifdef _WIN32
  return windows::systemErrorText(ERROR_PATH_NOT_FOUND);
#else
  return errnoText(ENOENT);
#endif
}

// Whether a file made with `mode` has the permission bits the umask leaves of it (Windows has none).
bool madeWithMode(const std::string& path, int mode) {
#ifdef _WIN32
  return testing::hasMode(path, mode);
#else
  // The umask can only be read by setting it, so it is zeroed and put back at once. It belongs to
  // the whole process: a file another thread made between the two calls would escape the mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a umask of 027, for example, a requested 0644 leaves 0640 on the file.
  return testing::hasMode(path, mode & ~static_cast<int>(mask));
#endif
}

TEST_F(FilesTest, WritesAtPositionsInAnyOrderAndFillsGapsWithZeros) {
  auto file = File::openOrCreate(path("out.part"));
  ASSERT_TRUE(file.has_value()) << file.error().text();
  // The pieces of a download arrive out of order; the middle one stays missing at first.
  const std::string big(3 << 20, 'x');  // several MiB in one call
  // The first write lands past the end of an empty file. Bytes 4 to 9 are never written, which
  // gives the six zeros expected between "head" and "tail".
  ASSERT_TRUE(file->writeAt(10, "tail"));
  ASSERT_TRUE(file->writeAt(0, "head"));
  ASSERT_TRUE(file->writeAt(14, big));
  EXPECT_EQ(file->size().value_or(0), 14 + big.size());
  EXPECT_EQ(readAll(path("out.part")), std::string("head") + std::string(6, '\0') + "tail" + big);

  // Cutting to 6 keeps "head" and two zeros of the gap, and extending to 9 adds three more, hence
  // the five zeros below.
  ASSERT_TRUE(file->setLength(6));  // cut
  ASSERT_TRUE(file->setLength(9));  // extend with zeros
  ASSERT_TRUE(file->sync());
  EXPECT_EQ(file->size().value_or(0), 9u);
  EXPECT_EQ(readAll(path("out.part")), std::string("head") + std::string(5, '\0'));
  ASSERT_TRUE(file->close());
  EXPECT_FALSE(file->isOpen());
  EXPECT_TRUE(file->close());  // idempotent
}

TEST_F(FilesTest, OpenOrCreateKeepsWhatIsThereAndOpenExistingCreatesNothing) {
  writeAll(path("resume.part"), "already here");
  auto resumed = File::openOrCreate(path("resume.part"));
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(resumed->size().value_or(0), 12u);
  ASSERT_TRUE(resumed->writeAt(12, "+more"));
  EXPECT_EQ(readAll(path("resume.part")), "already here+more");

  // The first handle is still open, so this also needs two handles on one file to coexist. The 17
  // bytes are the 12 found at first plus the 5 of "+more".
  auto existing = File::openExisting(path("resume.part"));
  ASSERT_TRUE(existing.has_value());
  EXPECT_EQ(existing->size().value_or(0), 17u);

  auto missing = File::openExisting(path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "open " + path("missing") + ": " + noFileText());
  EXPECT_FALSE(fs::exists(path("missing")));
}

TEST_F(FilesTest, ClosedFileRefusesEveryOperation) {
  auto file = File::openOrCreate(path("closed"));
  ASSERT_TRUE(file.has_value());
  File moved = std::move(*file);
  ASSERT_TRUE(moved.close());
  // Covers both ways of having no open file: *file gave its handle away in the move, and moved was
  // closed. Each call must return an error, and the file must stay empty.
  for (File* f : {&*file, &moved}) {
    EXPECT_FALSE(f->writeAt(0, "x"));
    EXPECT_FALSE(f->setLength(1));
    EXPECT_FALSE(f->size());
    EXPECT_FALSE(f->sync());
  }
  EXPECT_EQ(readAll(path("closed")), "");
}

TEST_F(FilesTest, CreateUniqueMakesNewFilesWithTheGivenMode) {
  std::set<std::string> names;
  // 0600 comes twice so that two calls have identical arguments and must still give different
  // names.
  for (int mode : {0600, 0644, 0600, 0640}) {
    auto file = File::createUnique(path("video.mp4."), ".part", mode);
    ASSERT_TRUE(file.has_value()) << file.error().text();
    const std::string name = file->path();
    EXPECT_TRUE(name.starts_with(path("video.mp4."))) << name;
    EXPECT_TRUE(name.ends_with(".part")) << name;
    // Prefix and suffix joined directly make "video.mp4..part", so a longer name proves that
    // something was put between them.
    EXPECT_GT(name.size(), path("video.mp4..part").size()) << name;
    EXPECT_TRUE(names.insert(name).second) << "name given twice: " << name;
    EXPECT_TRUE(madeWithMode(name, mode)) << name << " " << mode;
    // The fallback is 1 because 0 is the expected size: a failed size() must not pass for an empty
    // file.
    EXPECT_EQ(file->size().value_or(1), 0u);
  }
  auto nowhere = File::createUnique(path("no-such-folder/x."), "", 0600);
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_NE(nowhere.error().text().find(path("no-such-folder/x.")), std::string::npos) << nowhere.error().text();
  EXPECT_NE(nowhere.error().text().find(noFolderText()), std::string::npos) << nowhere.error().text();
}

// How many "<target>.<something>.new" files are beside `target`.
std::size_t temporariesOf(const std::string& target) {
  const fs::path t(target);
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(t.parent_path())) {
    const std::string name = e.path().filename().string();
    // The two patterns may share a dot, so for target "stale-temp" the plain "stale-temp.new"
    // counts as well. That is why the stale case expects 1 and not 0.
    if (name.starts_with(t.filename().string() + ".") && name.ends_with(".new")) ++n;
  }
  return n;
}

TEST_F(FilesTest, ReplaceFileSwapsTheWholeContentsAndLeavesNoTemporary) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the target's contents beforehand; none: it does not exist
    std::optional<std::string> temp;    // a temporary path of the caller's; none: a new "<path>.*.new"
  };
  const Case cases[] = {
      {"new-file", std::nullopt, std::nullopt},
      {"longer-before", std::string(5000, 'o'), std::nullopt},
      {"stale-temp", "old", std::nullopt},
      {"given-temp", "old", path("given.tmp")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = path(c.name);
    if (c.before) writeAll(target, *c.before);
    const bool stale = std::string(c.name) == "stale-temp";
    if (stale) writeAll(target + ".new", std::string(9000, 's'));
    // The new contents are 12 bytes against 5000 in "longer-before", so any tail left from the old
    // file would show in the comparison.
    ASSERT_TRUE(replaceFile(target, "{\"new\":true}", {.tempPath = c.temp, .mode = 0600}));
    EXPECT_EQ(readAll(target), "{\"new\":true}");
    if (c.temp) {
      EXPECT_FALSE(fs::exists(*c.temp));
    }
    // Another writer's temporary (or a planted link) at the old fixed name is neither used nor touched.
    if (stale) {
      EXPECT_EQ(readAll(target + ".new"), std::string(9000, 's'));
    }
    EXPECT_EQ(temporariesOf(target), stale ? 1u : 0u);
  }
}

#ifndef _WIN32  // (making links takes a privilege there)
TEST_F(FilesTest, ReplaceFileNeverWritesThroughALink) {
  const std::string victim = path("victim");
  writeAll(victim, "keep me");
  const std::string target = path("list.json");
  // The link sits at the fixed name "<path>.new". A replace that opened that name for writing
  // would change the victim's contents.
  fs::create_symlink(victim, target + ".new");
  ASSERT_TRUE(replaceFile(target, "new"));
  EXPECT_EQ(readAll(victim), "keep me");
  EXPECT_EQ(readAll(target), "new");
  // A link at the path itself is replaced, not followed.
  fs::create_symlink(victim, path("linked"));
  ASSERT_TRUE(replaceFile(path("linked"), "new"));
  EXPECT_EQ(readAll(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(path("linked")));
  // Files opened for writing refuse a link (a dangling one too) instead of following it.
  fs::create_symlink(victim, path("out.part"));
  // An open that followed this link while creating would make the file "nowhere", which is why its
  // absence is checked below.
  fs::create_symlink(path("nowhere"), path("dangling.part"));
  EXPECT_FALSE(File::openOrCreate(path("out.part")));
  EXPECT_FALSE(File::openOrCreate(path("dangling.part")));
  EXPECT_FALSE(File::openExisting(path("out.part")));
  EXPECT_FALSE(fs::exists(path("nowhere")));
  // The link leads nowhere, but its name is taken, and that alone must give kExists.
  auto created = File::createNew(path("dangling.part"));
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().is(util::ErrorKind::kExists));
  EXPECT_EQ(readAll(victim), "keep me");
}
#endif

TEST_F(FilesTest, FailedReplaceLeavesTheTargetAndRemovesTheTemporary) {
  // The target is a folder: the rename over it fails after the temporary file was written.
  fs::create_directories(path("target/inside"));
  auto st = replaceFile(path("target"), "contents");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find(path("target")), std::string::npos) << st.error().text();
  // The inner folder serves as a marker: it would be gone if the target had been removed or
  // swapped before the rename failed.
  EXPECT_TRUE(fs::is_directory(path("target/inside")));
  EXPECT_EQ(temporariesOf(path("target")), 0u);

  auto noFolder = replaceFile(path("missing/file"), "contents");
  ASSERT_FALSE(noFolder);
  const std::string text = noFolder.error().text();
  // The middle of the temporary's name differs from call to call, so the message is checked from
  // both ends. It names the create step, the first one that needs the folder.
  EXPECT_TRUE(text.starts_with("create " + path("missing/file."))) << text;
  EXPECT_TRUE(text.ends_with(".new: " + noFolderText())) << text;
}

TEST_F(FilesTest, ReadRegularFileRefusesWhatIsNotOneWithoutBlocking) {
  writeAll(path("list.json"), "[1]");
  fs::create_directories(path("folder"));
  writeAll(path("big"), std::string(2000, 'b'));
  // The limit is inclusive: "[1]" is 3 bytes and passes with a limit of 3, while 2000 bytes
  // against 1999 below is an error, not a shortened read.
  EXPECT_EQ(readRegularFile(path("list.json"), 3).value(), "[1]");
  auto missing = readRegularFile(path("missing"), 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(util::ErrorKind::kNotFound));
  auto big = readRegularFile(path("big"), 1999);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().text().find("larger than 1999 bytes"), std::string::npos) << big.error().text();
  auto folder = readRegularFile(path("folder"), 100);
  ASSERT_FALSE(folder);
  // kNotFound is kept for a path with nothing there, so a caller can tell an absent file from one
  // that is present but unusable.
  EXPECT_FALSE(folder.error().is(util::ErrorKind::kNotFound));
#ifndef _WIN32
  // A FIFO would block a plain open until someone writes: it is refused at once.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  auto fifo = readRegularFile(path("fifo"), 100);
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().text().find("not a regular file"), std::string::npos) << fifo.error().text();
  fs::create_symlink(path("list.json"), path("link.json"));
  EXPECT_EQ(readRegularFile(path("link.json"), 100).value(), "[1]") << "a link to a file is read through";
#endif
}

TEST_F(FilesTest, FileLockExcludesEveryOtherHolder) {
  const std::string lockPath = path("list.lock");
  auto first = FileLock::tryAcquire(lockPath);
  // Two layers are checked: the outer result says whether the attempt itself worked, the inner
  // value whether the lock was obtained.
  ASSERT_TRUE(first && *first);
  // Another open of the same file conflicts, within this process as from another one.
  auto second = FileLock::tryAcquire(lockPath);
  ASSERT_TRUE(second);
  // A lock held elsewhere is a successful attempt with an empty value here, whereas acquire turns
  // it into an error once its wait runs out.
  EXPECT_FALSE(*second);
  auto waited = FileLock::acquire(lockPath, std::chrono::milliseconds(60));
  ASSERT_FALSE(waited);
  EXPECT_NE(waited.error().text().find("held by another process"), std::string::npos);
  // The lock is let go after about 50 ms while acquire may wait 10 s, so the call normally has to
  // wait, and a slow machine still passes.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (*first)->release();
  });
  auto after = FileLock::acquire(lockPath, std::chrono::seconds(10));
  // Join before asserting: a failed ASSERT_TRUE returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  releaser.join();
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_TRUE(after->held());
  EXPECT_TRUE(fs::exists(lockPath)) << "the lock file stays";
}

TEST_F(FilesTest, RemoveTreeNeverFollowsALink) {
  fs::create_directories(path("tree/inner"));
  writeAll(path("tree/inner/a"), "a");
  fs::create_directories(path("victim"));
  writeAll(path("victim/keep"), "keep me");
  EXPECT_EQ(entryKind(path("tree")), EntryKind::kDirectory);
  EXPECT_EQ(entryKind(path("tree/inner/a")), EntryKind::kFile);
  EXPECT_EQ(entryKind(path("nothing")), EntryKind::kMissing);
#ifndef _WIN32  // (making links takes a privilege there)
  // A removal that descended through this link would delete victim/keep, which is read back at the
  // end.
  fs::create_directory_symlink(path("victim"), path("tree/link"));
  fs::create_symlink(path("victim/keep"), path("filelink"));
  EXPECT_EQ(entryKind(path("tree/link")), EntryKind::kLink);
  EXPECT_EQ(entryKind(path("filelink")), EntryKind::kLink);
  // Given a link as its starting path, removeTree must remove the link alone.
  removeTree(path("filelink"));
  EXPECT_EQ(entryKind(path("filelink")), EntryKind::kMissing);
#endif
  removeTree(path("tree"));
  EXPECT_EQ(entryKind(path("tree")), EntryKind::kMissing);
  EXPECT_EQ(readAll(path("victim/keep")), "keep me");
}

TEST_F(FilesTest, SyncFolderNeedsAFolder) {
  EXPECT_TRUE(syncFolder(dir_));
  auto missing = syncFolder(path("missing"));
  ASSERT_FALSE(missing);
  // Only the last name of the path is missing and its parent exists, so the text is that for a
  // missing file, also on Windows.
  EXPECT_EQ(missing.error().text(), "open " + path("missing") + ": " + noFileText());
  writeAll(path("plain"), "x");
  EXPECT_FALSE(syncFolder(path("plain")));
}

// Both ways of moving without replacing: the system's own rename and the link-based fallback.
TEST_F(FilesTest, MoveNeverReplacesAnExistingFile) {
  using Move = std::function<util::Result<bool>(const std::string&, const std::string&)>;
  const std::pair<const char*, Move> ways[] = {
      {"moveNoReplace", moveNoReplace},
#ifndef _WIN32
      {"moveByLink", posix::moveByLink},  // the way taken where the file system has no no-replace rename
#endif
  };
  for (const auto& [wayName, move] : ways) {
    SCOPED_TRACE(wayName);
    // Both ways run in the same folder, so each gets file names of its own.
    const std::string from = path(std::string(wayName) + ".part");
    const std::string to = path(std::string(wayName) + ".mp4");
    writeAll(from, "video");
    writeAll(to, "someone else's");
    auto refused = move(from, to);
    ASSERT_TRUE(refused.has_value()) << refused.error().text();
    // A taken destination is not an error: the move succeeds with false and leaves both files as
    // they were.
    EXPECT_FALSE(*refused);
    EXPECT_EQ(readAll(from), "video");
    EXPECT_EQ(readAll(to), "someone else's");

    fs::remove(to);
    auto moved = move(from, to);
    ASSERT_TRUE(moved.has_value()) << moved.error().text();
    EXPECT_TRUE(*moved);
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(readAll(to), "video");

    // The source went away with the move above, and the destination is a free name, so the missing
    // source is the only cause of failure. Unlike a taken destination, this is an error.
    auto gone = move(from, to + ".2");
    ASSERT_FALSE(gone.has_value());
    EXPECT_NE(gone.error().text().find(from), std::string::npos) << gone.error().text();
    EXPECT_NE(gone.error().text().find(noFileText()), std::string::npos) << gone.error().text();
  }
}

}  // namespace
}  // namespace marrowlight::platform
