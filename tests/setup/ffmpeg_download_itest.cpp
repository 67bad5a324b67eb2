/*
 * Runs the FFmpeg download against a test origin that serves a small ZIP archive and its checksum
 * document, then inspects what is left on disk. For each table case the archive is built and, if
 * asked, damaged before its digest is taken, and the routes are set before the download starts.
 * The fixture gives the download an install folder and points TMPDIR at a second folder, so that
 * leftovers in either can be seen by listing them. A second test cancels a stalled transfer from
 * another thread, and a last one pins the settings of the Windows build.
 */
#include "setup/ffmpeg_download.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/scoped_env.hpp"
#include "support/test_origin.hpp"
#include "support/test_paths.hpp"

namespace marrowlight::setup {
namespace {

namespace fs = std::filesystem;
using testing::Route;
using testing::TestOrigin;

// The stand-in FFmpeg: a script that says who it is, long enough (over 1 MiB) to arrive and be extracted in
// many pieces. "echo stand-in" occurs once in an archive, so a test can find the entry's stored bytes.
const std::string kStandIn = "#!/bin/sh\necho stand-in\nexit 0\n# " + std::string(1 << 20, 'x') + "\n";
// The backslashes and capitals are deliberate: the success cases look for "/bin/ffmpeg.exe" and
// must still find this entry, so matching has to ignore case and accept either separator. Error
// texts quote the name exactly as stored here.
const std::string kStandInEntry = "ffmpeg-7.1-essentials_build\\BIN\\FFMPEG.EXE";
const std::string kOldTarget = "#!/bin/sh\necho old build\n";
const std::string kArchivePath = "/builds/ffmpeg-release-essentials.zip";
const std::string kChecksumPath = "/builds/ffmpeg-release-essentials.zip.sha256";

struct Entry {
  std::string name;
  std::string data;
  bool stored = false;  // else deflated
};

// Decoys around the stand-in: a root "bin/ffmpeg.exe" (no folder before it) comes first and is not taken; a
// later matching entry is not taken either, the first one wins.
std::vector<Entry> standardEntries() {
  return {
      {"ffmpeg-7.1-essentials_build/README.txt", "FFmpeg 64-bit static Windows build\n"},
      {"bin/ffmpeg.exe", "#!/bin/sh\necho root decoy\n"},
      {"ffmpeg-7.1-essentials_build/bin/ffprobe.exe", "#!/bin/sh\necho ffprobe decoy\n"},
      {kStandInEntry, kStandIn, true},
      {"other-build/bin/ffmpeg.exe", "#!/bin/sh\necho later decoy\n"},
  };
}

// Near misses only: the root entry has no slash before "bin", and the ".sig" entry contains the
// wanted path but does not end with it. A search that looked for the text anywhere in the name
// would wrongly take the latter.
std::vector<Entry> entriesWithoutFFmpeg() {
  return {
      {"ffmpeg-7.1-essentials_build/README.txt", "FFmpeg 64-bit static Windows build\n"},
      {"bin/ffmpeg.exe", "#!/bin/sh\necho root decoy\n"},
      {"ffmpeg-7.1-essentials_build/bin/ffprobe.exe", "#!/bin/sh\necho ffprobe decoy\n"},
      {"ffmpeg-7.1-essentials_build/bin/ffmpeg.exe.sig", "signature"},
  };
}

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails instead of throwing.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The mask keeps the set-id and sticky bits beside the nine permission bits, so an unexpected
// special bit fails a comparison too. A missing file gives 0, which matches none of the modes
// expected here.
unsigned permissions(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Lists one level only, and throws if the folder itself is missing. A set makes the comparison
// independent of directory order.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// A real ZIP archive built by libzip at `path`, read back whole.
std::string buildZip(const std::string& path, const std::vector<Entry>& entries) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) {
    ADD_FAILURE() << "zip_open " << path << ": " << code;
    return {};
  }
  for (const auto& e : entries) {
    // The last argument 0 leaves the buffer owned by the caller. libzip reads it only when the
    // archive is closed, so `entries` must stay alive and unchanged until zip_close.
    zip_source_t* source = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
    zip_int64_t index = source != nullptr ? zip_file_add(archive, e.name.c_str(), source, 0) : -1;
    // A source belongs to the archive only after zip_file_add succeeds, so on failure it is freed
    // here. The error text is read before zip_discard because it lives in the archive.
    if (index < 0) {
      zip_source_free(source);
      ADD_FAILURE() << "add " << e.name << ": " << zip_strerror(archive);
      zip_discard(archive);
      return {};
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                             e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  // The file is written only now. A failed close leaves the archive open, so it still has to be
  // discarded.
  if (zip_close(archive) != 0) {
    ADD_FAILURE() << "zip_close: " << zip_strerror(archive);
    zip_discard(archive);
    return {};
  }
  return readAll(path);
}

// Flips one byte of the stand-in's stored data: the archive stays readable, only the entry's CRC-32 is wrong.
std::string corruptStandIn(std::string zipBytes) {
  const std::string marker = "echo stand-in";
  auto at = zipBytes.find(marker);
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(zipBytes.find(marker, at + 1), std::string::npos) << "the marker must occur once";
  // Offset 5 skips "echo " and lands on the "s". The expectation above does not stop the function,
  // hence the guard against indexing with npos.
  if (at != std::string::npos) zipBytes[at + 5] = 'S';  // "echo Stand-in"
  return zipBytes;
}

std::string upper(std::string text) {
  // std::toupper is undefined for negative values, which a plain char can hold, so each character
  // goes through unsigned char first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The folders of one case: an install folder and the temporary folder (TMPDIR) the download must leave empty.
class FFmpegDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test's own name keeps the tests' folders apart, and removing the folder first clears
    // what an earlier run left.
    root_ = testing::scratchDir() + "/ffmpeg-download-" + info->name();
    fs::remove_all(root_);
    fs::create_directories(root_);
    // tempDir() depends on root_ alone, so one setting serves all cases of a test. The folder
    // itself exists only after freshFolders.
    tmp_ = std::make_unique<testing::ScopedEnv>("TMPDIR", tempDir());
  }
  void TearDown() override { tmp_.reset(); }

  // A fresh, empty pair of folders for case `name`.
  void freshFolders(const std::string& name) {
    // Must be set first, because installDir() is derived from it. The install folder is not
    // emptied here: it is new because SetUp cleared root_ and the case names differ. The temporary
    // folder is shared between cases and so is recreated.
    caseDir_ = root_ + "/" + name;
    fs::create_directories(installDir());
    fs::remove_all(tempDir());
    fs::create_directories(tempDir());
  }
  std::string installDir() const { return caseDir_ + "/install"; }
  std::string tempDir() const { return root_ + "/tmp"; }
  std::string target() const { return installDir() + "/ffmpeg"; }
  std::string notice() const { return installDir() + "/FFMPEG_SOURCE.txt"; }

  // The first two URLs are fetched from the origin; the last two are only expected as text in the
  // notice and need no route.
  static FFmpegArchive archiveOn(const TestOrigin& origin) {
    return FFmpegArchive{origin.url(kArchivePath), origin.url(kChecksumPath), "/bin/ffmpeg.exe",
                         "https://builds.example/ffmpeg/", "https://ffmpeg.example/legal.html"};
  }

  std::string root_;
  std::string caseDir_;
  std::unique_ptr<testing::ScopedEnv> tmp_;
};

TEST_F(FFmpegDownloadTest, EveryCaseEndsWithAVerifiedExecutableOrAnErrorAndNoTemporaryFile) {
  struct Case {
    std::string name;
    // The checksum document for the digest (lower-case hex) of the archive served.
    std::function<std::string(const std::string&)> checksumBody;
    std::string error;  // empty: success expected
    int checksumStatus = 200;
    bool checksumRedirect = false;
    std::vector<Entry> entries = standardEntries();
    // The stand-in's CRC-32 no longer matches; the published digest is the corrupt archive's.
    bool corruptEntry = false;
    bool wrongDigest = false;  // the published digest differs from the archive's in one byte
    int archiveStatus = 200;
    // False where the checksum step already fails: the archive must then not be asked for at all,
    // which also pins that the checksum is fetched first.
    bool archiveRequested = true;
    bool existingTarget = false;  // an older ffmpeg is in the install folder before
  };
  auto plain = [](const std::string& digest) { return digest + "\n"; };
  // Designated initializers must follow the order in which Case declares its fields, so a new
  // field has to be named at the matching place in each entry.
  const std::vector<Case> cases = {
      {.name = "upper-case-digest", .checksumBody = [](const std::string& d) { return upper(d); }},
      {.name = "digest-two-spaces-file-name",
       .checksumBody = [](const std::string& d) { return d + "  ffmpeg-release-essentials.zip\n"; },
       .existingTarget = true},
      {.name = "checksum-through-redirect", .checksumBody = plain, .checksumRedirect = true},
      {.name = "digest-differs-by-one-byte",
       .checksumBody = plain,
       .error = "FFmpeg SHA-256 verification failed",
       .wrongDigest = true,
       .existingTarget = true},
      {.name = "html-checksum-page",
       .checksumBody =
           [](const std::string&) { return "<html><body><h1>Build not found</h1></body></html>"; },
       .error = "invalid FFmpeg checksum response",
       .archiveRequested = false,
       .existingTarget = true},
      {.name = "checksum-404",
       .checksumBody = plain,
       .error = "download checksum: HTTP 404",
       .checksumStatus = 404,
       .archiveRequested = false},
      {.name = "archive-404",
       .checksumBody = plain,
       .error = "download FFmpeg: HTTP 404",
       .archiveStatus = 404,
       .existingTarget = true},
      {.name = "no-matching-entry",
       .checksumBody = plain,
       .error = "FFmpeg executable was not found in the archive",
       .entries = entriesWithoutFFmpeg(),
       .existingTarget = true},
      {.name = "crc-error",
       .checksumBody = plain,
       .error = "extract " + kStandInEntry + ": CRC error",
       .corruptEntry = true,
       .existingTarget = true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshFolders(c.name);
    std::string zipBytes = buildZip(caseDir_ + "/built.zip", c.entries);
    ASSERT_FALSE(zipBytes.empty());
    // The damage comes before the digest is taken. In the other order the SHA-256 check would fail
    // first and the CRC check would never be reached.
    if (c.corruptEntry) zipBytes = corruptStandIn(std::move(zipBytes));
    std::string digest = testing::sha256Hex(zipBytes);
    // Two hex digits are one byte: a digest starting "a3" becomes "00...", and one already
    // starting "00" becomes "01...", so the result always differs yet stays well-formed.
    if (c.wrongDigest) digest.replace(0, 2, digest.substr(0, 2) == "00" ? "01" : "00");
    if (c.existingTarget) {
      writeAll(target(), kOldTarget);
      // 0700 differs from the 0755 of a new install, so the mode shows whether the old file was
      // left alone or replaced.
      fs::permissions(target(), fs::perms(0700));
    }

    // A new origin for each case starts the request counts at zero.
    TestOrigin origin;
    origin.route(kArchivePath, Route{.status = c.archiveStatus,
                                     .contentType = "application/zip",
                                     .body = c.archiveStatus == 200 ? zipBytes : "not found"});
    Route checksum{.status = c.checksumStatus, .contentType = "text/plain", .body = c.checksumBody(digest)};
    if (c.checksumRedirect) {
      origin.route(kChecksumPath, Route{.status = 302, .redirectTo = "/mirror/ffmpeg.zip.sha256"});
      origin.route("/mirror/ffmpeg.zip.sha256", checksum);
    } else {
      origin.route(kChecksumPath, checksum);
    }

    auto result = downloadFFmpeg(util::Context::background(), archiveOn(origin), installDir());

    EXPECT_TRUE(namesIn(tempDir()).empty()) << "a temporary file remains";
    EXPECT_EQ(origin.requestsFor(kArchivePath).size(), c.archiveRequested ? 1u : 0u);
    if (c.checksumRedirect) {
      EXPECT_EQ(origin.requestsFor("/mirror/ffmpeg.zip.sha256").size(), 1u);
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), c.error);
      if (c.existingTarget) {
        // Exactly one name: a failed download must not leave a source notice beside the old ffmpeg
        // either.
        EXPECT_EQ(namesIn(installDir()), std::set<std::string>{"ffmpeg"});
        EXPECT_EQ(readAll(target()), kOldTarget);
        EXPECT_EQ(permissions(target()), 0700u);
      } else {
        EXPECT_TRUE(namesIn(installDir()).empty());
      }
      continue;
    }

    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(namesIn(installDir()), (std::set<std::string>{"ffmpeg", "FFMPEG_SOURCE.txt"}));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of over 1 MiB.
    EXPECT_TRUE(readAll(target()) == kStandIn) << "the target is not the stand-in";
    EXPECT_EQ(permissions(target()), 0755u);
    EXPECT_EQ(readAll(notice()),
              "FFmpeg was downloaded from:\r\n" + origin.url(kArchivePath) +
                  "\r\n\r\nSource code and licensing information:\r\n"
                  "https://builds.example/ffmpeg/\r\nhttps://ffmpeg.example/legal.html\r\n");
    EXPECT_EQ(permissions(notice()), 0644u);
    // Running the target proves it is complete and executable, not just equal in bytes. The script
    // exits before its long padding line.
    platform::RunOptions run;
    run.process.program = target();
    run.timeout = std::chrono::seconds(10);
    auto ran = platform::run(run);
    ASSERT_TRUE(ran.has_value()) << ran.error().text();
    EXPECT_TRUE(ran->success());
    EXPECT_EQ(ran->out, "stand-in\n");
  }
}

TEST_F(FFmpegDownloadTest, ACancelledContextEndsTheDownloadPromptlyAndRemovesThePartialArchive) {
  freshFolders("cancel");
  writeAll(target(), kOldTarget);
  constexpr std::uint64_t kSize = 8 << 20;
  constexpr std::uint64_t kSentBeforeStall = 256 << 10;
  TestOrigin origin;
  // The published digest is valid for the full generated body, so the download gets past the
  // checksum and into the archive transfer.
  origin.route(kChecksumPath, Route{.body = testing::generatedSha256(kSize) + "\n"});
  // The archive stalls part-way: only the cancellation can end the download.
  origin.route(kArchivePath, Route{.generatedSize = kSize, .stallAfter = kSentBeforeStall});

  util::Context ctx = util::Context::background().withCancel();
  std::optional<std::chrono::steady_clock::time_point> cancelledAt;
  // The thread captures locals by reference and is declared after them, so even an early return
  // joins it before they are destroyed.
  std::jthread canceller([&] {
    // Cancel once the partial archive is on disk and the stalled part has been sent.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // After 20 seconds the loop gives up and cancels anyway, so a download that never reaches the
    // stall cannot hang the test.
    while (std::chrono::steady_clock::now() < giveUp) {
      auto seen = origin.requestsFor(kArchivePath);
      std::error_code ec;
      // is_empty returns false on error, which the negation would turn into "a file is there".
      // Testing `ec` afterwards rules that out.
      bool fileThere = !fs::is_empty(tempDir(), ec) && !ec;
      if (fileThere && !seen.empty() && seen.front().bodyBytesSent >= kSentBeforeStall) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the client has read what was sent
    // Taken before cancel(), so the measured time includes the cancellation call itself.
    cancelledAt = std::chrono::steady_clock::now();
    ctx.cancel();
  });

  auto result = downloadFFmpeg(ctx, archiveOn(origin), installDir());
  // Taken before the join, so waiting for the thread does not count. The join must in turn come
  // before `cancelledAt` is read, since the other thread writes it without a lock.
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();

  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(util::ErrorKind::kCanceled)) << result.error().text();
  EXPECT_TRUE(result.error().text().starts_with("download FFmpeg: ")) << result.error().text();
  ASSERT_TRUE(cancelledAt.has_value());
  EXPECT_LT(ended - *cancelledAt, std::chrono::seconds(1));
  EXPECT_TRUE(namesIn(tempDir()).empty()) << "the partial archive remains";
  EXPECT_EQ(namesIn(installDir()), std::set<std::string>{"ffmpeg"});
  EXPECT_EQ(readAll(target()), kOldTarget);
}

TEST(FFmpegDownload, WindowsBuildSettings) {
  FFmpegArchive archive = windowsFFmpegArchive();
  EXPECT_EQ(archive.archiveURL, "https://www.gyan.dev/ffmpeg/builds/ffmpeg-release-essentials.zip");
  EXPECT_EQ(archive.checksumURL, "https://www.gyan.dev/ffmpeg/builds/ffmpeg-release-essentials.zip.sha256");
  // The leading slash is what keeps a root "bin/ffmpeg.exe" from matching.
  EXPECT_EQ(archive.entrySuffix, "/bin/ffmpeg.exe");
  EXPECT_EQ(archive.sourcePageURL, "https://www.gyan.dev/ffmpeg/builds/");
  EXPECT_EQ(archive.legalPageURL, "https://ffmpeg.org/legal.html");
}

}  // namespace
}  // namespace marrowlight::setup
