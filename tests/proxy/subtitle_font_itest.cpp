// Burnt-in Chinese subtitles with the real FFmpeg and this system's fonts: the proxy's subtitles filter
// draws Chinese glyphs, not the boxes of a font without them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fonts.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "proxy/subtitle.hpp"
#include "support/test_paths.hpp"

namespace marrowlight::proxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The standard output of `program args...`, or nullopt when it did not run to a successful end.
std::optional<std::string> output(const std::string& program, std::vector<std::string> args) {
  platform::RunOptions run;
  run.process.program = program;
  run.process.args = std::move(args);
  run.captureStderr = true;
  run.timeout = 60s;
  auto result = platform::run(run);
  if (!result || !result->success()) {
    ADD_FAILURE() << program << ": " << (result ? result->err : result.error().text());
    return std::nullopt;
  }
  return result->out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// fc-list's answer for `pattern`, one line per font in `format`.
std::vector<std::string> fontList(const std::string& pattern, const std::string& format) {
  auto fcList = platform::lookPath("fc-list");
  if (!fcList) return {};
  return lines(output(*fcList, {"-f", format + "\\n", pattern}).value_or(""));
}

class SubtitleFont : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ffmpeg = platform::lookPath("ffmpeg");
    ASSERT_TRUE(ffmpeg.has_value()) << "ffmpeg is installed by scripts/install-deps";
    ffmpeg_ = *ffmpeg;
    chineseFamilies_ = fontList(":lang=zh-cn", "%{family}");
    if (chineseFamilies_.empty())
      GTEST_SKIP() << "no font covering Chinese is installed (scripts/install-deps)";
  }

  // One gray frame of a black picture with `text` burnt in by the proxy's subtitles filter. With
  // `fontconfigFile`, FFmpeg sees only the fonts that configuration names.
  std::string frameWith(const std::string& text, const std::optional<fs::path>& fontconfigFile) {
    const fs::path srt = fs::path(testing::scratchDir()) / ("subtitle-" + std::to_string(++files_) + ".srt");
    std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:05,000\n" << text << "\n";
    std::vector<std::string> args = {"-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "color=c=black:s=320x240:d=1",
                                     "-vf",
                                     subtitleCaptureFilter(srt.string(), 0),
                                     "-frames:v",
                                     "1",
                                     "-f",
                                     "rawvideo",
                                     "-pix_fmt",
                                     "gray",
                                     "-"};
    std::string program = ffmpeg_;
    if (fontconfigFile) {
      args.insert(args.begin(), {"FONTCONFIG_FILE=" + fontconfigFile->string(), ffmpeg_});
      program = "/usr/bin/env";
    }
    std::string frame = output(program, args).value_or("");
    EXPECT_EQ(frame.size(), 320u * 240u) << text;
    EXPECT_NE(frame.find_first_not_of('\0'), std::string::npos) << "nothing drawn for " << text;
    return frame;
  }

  // A fontconfig configuration that knows one font, one that has no Chinese glyphs.
  fs::path latinOnlyFontconfig() {
    std::vector<std::string> chinese = fontList(":lang=zh-cn", "%{file}");
    std::string latin;
    for (const std::string& file : fontList(":lang=en", "%{file}")) {
      if (std::find(chinese.begin(), chinese.end(), file) == chinese.end()) latin = file;
    }
    EXPECT_FALSE(latin.empty()) << "no Latin-only font to compare with";
    const fs::path dir = fs::path(testing::scratchDir()) / "latin-fonts";
    fs::create_directories(dir);
    std::error_code ec;
    fs::create_symlink(latin, dir / fs::path(latin).filename(), ec);
    const fs::path config = dir / "fonts.conf";
    std::ofstream(config) << "<?xml version=\"1.0\"?>\n<fontconfig>\n  <dir>" << dir.string() << "</dir>\n"
                          << "  <cachedir>" << (dir / "cache").string() << "</cachedir>\n</fontconfig>\n";
    return config;
  }

  std::string ffmpeg_;
  std::vector<std::string> chineseFamilies_;
  int files_ = 0;
};

TEST_F(SubtitleFont, FamilyCoversChinese) {
  const std::string family = platform::subtitleFontFamily();
  bool listed = false;
  for (const std::string& names : chineseFamilies_) {
    std::istringstream in(names);  // all names of one family, separated by commas
    for (std::string name; std::getline(in, name, ',');) listed = listed || name == family;
  }
  EXPECT_TRUE(listed) << family << " is not among the fonts that cover Chinese";
}

TEST_F(SubtitleFont, ChineseTextIsDrawnNotAsBoxes) {
  // Two different texts give two different pictures only when their glyphs are there: a font without
  // them draws the same box for every character.
  struct Case {
    const char* fonts;
    std::optional<fs::path> fontconfigFile;
    bool glyphs;
  };
  const Case cases[] = {
      {"this system's fonts", std::nullopt, true},
      {"a Latin-only font", latinOnlyFontconfig(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fonts);
    const std::string first = frameWith("中文", c.fontconfigFile);
    const std::string second = frameWith("字幕", c.fontconfigFile);
    EXPECT_EQ(first != second, c.glyphs);
  }
}

}  // namespace
}  // namespace marrowlight::proxy
