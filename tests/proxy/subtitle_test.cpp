// Subtitle fields, the per-session subtitle file and the FFmpeg filter text.
#include "proxy/subtitle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/files.hpp"
#include "platform/fonts.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace marrowlight::proxy {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Points the temporary folder somewhere else for one scope (TMPDIR; TMP on Windows).
class ScopedTmpDir {
 public:
#ifdef _WIN32
  explicit ScopedTmpDir(const std::string& dir) : env_("TMP", dir) {}
#else
  explicit ScopedTmpDir(const std::string& dir) : env_("TMPDIR", dir) {}
#endif

 private:
  // Set by the constructor and undone when this object is destroyed, so the override lasts as long
  // as its owner.
  testing::ScopedEnv env_;
};

// Whether only the owner may read and write `path` (Windows has no such permission bits: always true there).
bool ownerOnly(const fs::path& path) {
#ifdef _WIN32
  (void)path;
  return true;
#else
  // Masking with perms::all drops the set-id and sticky bits, so only the nine rwx bits are
  // compared. They must equal 0600 exactly: a missing owner bit fails just as an extra group bit
  // does.
  return (fs::status(path).permissions() & fs::perms::all) ==
         (fs::perms::owner_read | fs::perms::owner_write);
#endif
}

// Kind and URL are the same for every caller, so differences between results come from the two
// subtitle fields alone.
model::Media withSubtitles(std::string mode, std::string text) {
  model::Media m;
  m.Kind = "progressive";
  m.URL = "http://example.com/v.mp4";
  m.SubtitleMode = std::move(mode);
  m.SubtitleText = std::move(text);
  return m;
}

constexpr const char* kSrt = "1\n00:00:00,000 --> 00:00:01,000\nhello\n";

// The rows also pin the order of the checks: blank text over the limit with no mode reports the
// size, although blank text within the limit and no mode is accepted.
TEST(ValidateSubtitle, Table) {
  struct Case {
    const char* name;
    std::string mode;
    std::string text;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {"neither", "", "", nullptr},
      {"both white space", " \t", "\n \r\n", nullptr},
      {"original", "original", kSrt, nullptr},
      {"bilingual padded", " bilingual\t", kSrt, nullptr},
      {"at the limit", "original", std::string(kMaxSubtitleBytes, 'x'), nullptr},
      {"one above the limit", "original", std::string(kMaxSubtitleBytes + 1, 'x'), "字幕内容过大"},
      {"above the limit, white space, no mode", "", std::string(kMaxSubtitleBytes + 1, ' '), "字幕内容过大"},
      {"capitalised mode", "Original", kSrt, "字幕模式无效"},
      {"unknown mode", "dual", kSrt, "字幕模式无效"},
      {"text without mode", "", kSrt, "字幕模式无效"},
      {"mode without text", "original", "", "已请求内嵌字幕，但字幕内容为空"},
      {"mode with white-space text", "bilingual", "  \n", "已请求内嵌字幕，但字幕内容为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Media media = withSubtitles(c.mode, c.text);
    auto status = validateSubtitle(media);
    if (c.message == nullptr) {
      EXPECT_TRUE(status.has_value()) << status.error().message();
    } else {
      // Stops the test here, because error() may only be read when the status holds no value.
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().code(), "INVALID_SUBTITLE");
      EXPECT_EQ(status.error().message(), c.message);
    }
  }
}

// The mode has no say: "original" with blank text counts as none, while " x " with an empty mode
// counts as subtitles.
TEST(HasSubtitles, TrimmedTextDecides) {
  EXPECT_FALSE(hasSubtitles(withSubtitles("original", "")));
  EXPECT_FALSE(hasSubtitles(withSubtitles("original", " \r\n\t")));
  EXPECT_TRUE(hasSubtitles(withSubtitles("", " x ")));
}

class SubtitleFileTest : public ::testing::Test {
 protected:
  // The folder has to exist before the tests write into it, since a missing one makes
  // writeSessionSubtitle fail.
  void SetUp() override {
    // A temporary folder whose name is not ASCII (a Chinese user's, say) must come through unchanged.
    dir_ = platform::utf8Path(testing::scratchDir() + "/subtitle-tmp-字幕");
    fs::create_directories(dir_);
    tmp_.emplace(platform::utf8String(dir_));
  }
  void TearDown() override { tmp_.reset(); }

  fs::path dir_;
  // Optional so that the override can begin in SetUp, once dir_ is known, and be ended early by a
  // test that needs another folder.
  std::optional<ScopedTmpDir> tmp_;
};

// Trimming serves only the checks: the padded mode is accepted, yet the leading newline, the byte
// order mark and the trailing white space all reach the file.
TEST_F(SubtitleFileTest, WritesTextUntrimmedWithOwnerOnlyAccess) {
  const std::string text = std::string("\n  \xEF\xBB\xBF") + kSrt + "\r\n\t ";
  auto path = writeSessionSubtitle("tok-1", withSubtitles(" original ", text));
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(platform::utf8Path(*path), dir_ / "marrowlight-cast-tok-1.srt");
  EXPECT_EQ(testing::readFile(platform::utf8Path(*path)), text);
  EXPECT_TRUE(ownerOnly(platform::utf8Path(*path)));
}

TEST_F(SubtitleFileTest, ReplacesAnOlderFileAndNarrowsItsPermissions) {
  const fs::path path = dir_ / "marrowlight-cast-tok-2.srt";
  // The old content is far longer than the 38 bytes of kSrt, so a write that did not truncate
  // would leave a tail of 'o'. The temporary stream closes at the end of this statement, before
  // the permissions are widened.
  std::ofstream(path) << std::string(4096, 'o');
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);

  auto written = writeSessionSubtitle("tok-2", withSubtitles("bilingual", kSrt));
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(testing::readFile(path), kSrt);
  EXPECT_TRUE(ownerOnly(path));
}

// Stricter than validateSubtitle: a blank mode with blank text is accepted there but refused here,
// as there would be nothing to write. The message for empty text is also a different one.
TEST_F(SubtitleFileTest, RefusesBadFieldsWithoutWriting) {
  struct Case {
    std::string mode;
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"original", " \n", "字幕内容为空"},
      {"", "", "字幕内容为空"},
      {"", kSrt, "字幕模式无效"},
      {"Bilingual", kSrt, "字幕模式无效"},
      {"original", std::string(kMaxSubtitleBytes + 1, 'x'), "字幕内容过大"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto path = writeSessionSubtitle("tok-bad", withSubtitles(c.mode, c.text));
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().code(), "INVALID_SUBTITLE");
    EXPECT_EQ(path.error().message(), c.message);
  }
  // Every row uses the same token, so this one check covers them all.
  EXPECT_FALSE(fs::exists(dir_ / "marrowlight-cast-tok-bad.srt"));
}

TEST_F(SubtitleFileTest, WriteFailureCarriesThePlatformText) {
  // Ends the fixture's override first so that the two never overlap. The local one is gone before
  // TearDown runs, where resetting the empty optional does nothing.
  tmp_.reset();
  ScopedTmpDir missing(platform::utf8String(dir_ / "no-such-folder"));
  auto path = writeSessionSubtitle("tok-3", withSubtitles("original", kSrt));
  ASSERT_FALSE(path.has_value());
  // Unlike the refused fields above, this is not an application error; its message has to name the
  // file and the system's reason.
  EXPECT_FALSE(path.error().isApp());
  EXPECT_THAT(path.error().message(), HasSubstr("marrowlight-cast-tok-3.srt"));
  EXPECT_THAT(path.error().message(), HasSubstr("No such file or directory"));
}

TEST(SubtitleFilterPath, EscapesFilterSyntax) {
  struct Case {
    const char* path;
    const char* escaped;
  };
  // FFmpeg unescapes the text twice, first for the filter graph and then for the filter's options.
  // In O'\\\''Brien the first pass yields O\'Brien and the second O'Brien. Windows separators
  // become slashes, so the backslashes left in a result are escapes.
  const Case cases[] = {
      {"/tmp/marrowlight-cast-T.srt", "/tmp/marrowlight-cast-T.srt"},
      {R"(C:\Users\Ann\AppData\Local\Temp\marrowlight-cast-T.srt)",
       R"(C\:/Users/Ann/AppData/Local/Temp/marrowlight-cast-T.srt)"},
      {"/a,b:c;d[e]f.srt", R"(/a\,b\:c\;d\[e\]f.srt)"},
      {R"(\\server\share\x.srt)", "//server/share/x.srt"},
      // The filter puts the path in single quotes: a quote leaves them, passes escaped, and reopens them.
      {"/tmp/O'Brien/x.srt", R"(/tmp/O'\\\''Brien/x.srt)"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(subtitleFilterPath(c.path), c.escaped) << c.path;
}

// The fixed style, in the subtitle font of this system.
std::string style() {
  // The quotes keep the commas between style fields from ending the filter. Colours are written as
  // alpha, blue, green, red with alpha 00 opaque: white text with a black outline.
  return ":force_style='FontName=" + platform::subtitleFontFamily() +
         ",FontSize=24,PrimaryColour=&H00FFFFFF,OutlineColour=&H00000000,BorderStyle=1,Outline=2,Shadow=0,"
         "MarginV=32'";
}

TEST(SubtitleCaptureFilter, BaseFilterWithoutOffset) {
  const std::string base = std::string(R"(subtitles='C\:/Temp/marrowlight-cast-T.srt')") + style();
  EXPECT_EQ(subtitleCaptureFilter(R"(C:\Temp\marrowlight-cast-T.srt)", 0), base);
  // A negative offset gives the same filter as zero, with no setpts around it.
  EXPECT_EQ(subtitleCaptureFilter(R"(C:\Temp\marrowlight-cast-T.srt)", -3), base);
}

TEST(SubtitleCaptureFilter, OffsetShiftsTimestampsAroundTheSubtitles) {
  const std::string base = std::string("subtitles='/tmp/s.srt'") + style();
  // A frame at 0 s is moved to 95.5 s, where the filter looks up its subtitle, and then moved back
  // so that the output keeps its own times.
  EXPECT_EQ(subtitleCaptureFilter("/tmp/s.srt", 95.5), "setpts=PTS+95.500/TB," + base + ",setpts=PTS-95.500/TB");
  // Any offset above zero adds the shift, even one that rounds to 0.000 at three decimals.
  EXPECT_THAT(subtitleCaptureFilter("/tmp/s.srt", 0.0004), StartsWith("setpts=PTS+0.000/TB,subtitles="));
}

TEST(SubtitleStreamEncodeArgs, FourteenArgumentsInOrder) {
  // The offset shows up only inside the filter text; the codec arguments do not depend on it.
  auto args = subtitleStreamEncodeArgs("/tmp/s.srt", 12.25);
  EXPECT_THAT(args, ElementsAre("-vf", subtitleCaptureFilter("/tmp/s.srt", 12.25), "-c:v", "libx264", "-preset",
                                "veryfast", "-crf", "20", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k"));
}

}  // namespace
}  // namespace marrowlight::proxy
