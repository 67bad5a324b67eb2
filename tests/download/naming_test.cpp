// Names of saved files: extensions, titles cleaned into file names, free output paths.
#include "download/naming.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/files.hpp"
#include "support/test_paths.hpp"

namespace marrowlight::download {
namespace {

namespace fs = std::filesystem;

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ExtensionFor, PathFirstThenContentType) {
  struct Case {
    const char* url;
    const char* type;
    const char* extension;
  };
  const Case cases[] = {
      {"https://cdn.example/v/clip.MKV?sig=a.mp4", "video/mp4", ".mkv"},
      {"https://cdn.example/play", "video/MP2T", ".ts"},
      {"https://cdn.example/a.b/play", "", ".mp4"},
      {"https://cdn.example/clip%2Ewebm", "", ".webm"},
      {"https://cdn.example/clip.flv", "video/quicktime", ".mov"},
      {"https://cdn.example/clip.m4v#t=3", "", ".m4v"},
      {"https://cdn.example/x", "video/webm; codecs=vp9", ".webm"},
  };
  for (const Case& c : cases) EXPECT_EQ(extensionFor(c.url, c.type), c.extension) << c.url;
}

TEST(SafeFilename, CleansTitles) {
  struct Case {
    std::string title;
    std::string name;
  };
  const Case cases[] = {
      {"", "Marrowlight 视频"},
      {"   ", "Marrowlight 视频"},
      {"...", "Marrowlight 视频"},
      {"a/b:c", "a b c"},
      {"  x\ty  ", "x y"},
      {"movie. ", "movie"},
      {"con", "_con"},
      // Every name Windows keeps for a device, alone or before a dot, in any case.
      {"COM4", "_COM4"},
      {"lpt9", "_lpt9"},
      {"COM0", "_COM0"},
      {"CONIN$", "_CONIN$"},
      {"conout$", "_conout$"},
      {"con.backup", "_con.backup"},
      {"PRN.x", "_PRN.x"},
      {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},
      // DEL and the C1 controls are dropped like the C0 ones.
      {"a\x7f" "b\xc2\x90" "c\xc2\x9f" "d", "a b c d"},
      {"../../etc/passwd", ".. .. etc passwd"},
      {"a\u3000b\u00a0c\nd", "a b c d"},
      {"<>:\"|?*\\", "Marrowlight 视频"},
      {repeat("a", 150), repeat("a", 100)},
  };
  for (const Case& c : cases) EXPECT_EQ(safeFilename(c.title), c.name) << c.title;
}

// 100 CJK characters are 300 bytes, over the 255-byte name limit of POSIX file systems: the name is cut
// between characters so that a numbered name with its extension and a temporary suffix can be created.
TEST(SafeFilename, LongMultiByteTitlesFitTheFileSystem) {
  const std::string title = repeat("视", 150);
  const std::string name = safeFilename(title);
#ifndef _WIN32
  EXPECT_LE(name.size(), kMaxNameBytes);
  EXPECT_EQ(name.size() % 3, 0u);
  EXPECT_EQ(name, title.substr(0, name.size()));
  EXPECT_GE(name.size(), kMaxNameBytes - 3);
#else
  EXPECT_EQ(name, repeat("视", 100));
#endif
  const fs::path dir = fs::path(testing::scratchDir()) / "naming-long";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path longest = dir / platform::utf8Path(name + " (9999).webm.video.part");
  std::ofstream(longest) << "x";
  EXPECT_TRUE(fs::exists(longest)) << longest.filename().string().size() << " bytes";
}

TEST(OutputPath, TakesTheNextFreeName) {
  const fs::path dir = fs::path(testing::scratchDir()) / "naming-out";
  fs::remove_all(dir);
  auto first = outputPath(dir.string(), "Clip", ".mp4", {});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, (dir / "Clip.mp4").string());
  EXPECT_TRUE(fs::is_directory(dir));
  std::ofstream(dir / "Clip.mp4") << "1";
  std::ofstream(dir / "Clip (2).mp4") << "2";
  EXPECT_EQ(*outputPath(dir.string(), "Clip", ".mp4", {}), (dir / "Clip (3).mp4").string());
  // A path an unfinished task has chosen counts as taken, though no file is there yet.
  auto taken = [&](const std::string& path) { return path == (dir / "Clip (3).mp4").string(); };
  EXPECT_EQ(*outputPath(dir.string(), "Clip", ".mp4", taken), (dir / "Clip (4).mp4").string());
#ifndef _WIN32  // (making links takes a privilege there)
  // A dangling link is a name in use too.
  fs::create_symlink(dir / "nowhere", dir / "Other.ts");
  EXPECT_EQ(*outputPath(dir.string(), "Other", ".ts", {}), (dir / "Other (2).ts").string());
#endif
  // Titles never lead out of the folder.
  for (const char* title : {"../x", "/etc/x", "..", "a\\..\\b"}) {
    auto path = outputPath(dir.string(), title, ".mp4", {});
    ASSERT_TRUE(path);
    EXPECT_EQ(fs::path(*path).parent_path(), dir) << title;
  }
}

TEST(OutputPath, AFolderThatCannotBeMadeIsAnError) {
  const fs::path file = fs::path(testing::scratchDir()) / "naming-file";
  std::ofstream(file) << "x";
  EXPECT_FALSE(outputPath((file / "sub").string(), "Clip", ".mp4", {}));
}

}  // namespace
}  // namespace marrowlight::download
