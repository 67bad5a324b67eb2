// The installer's pure parts: extension IDs, the manifest, languages and texts, the installer's states, the
// Windows removal script, path comparison, removal that never follows a link, the folders and files an
// installation makes, and the atomic executable copy.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/install.hpp"
#include "setup/install.hpp"
#include "setup/installer.hpp"
#include "setup/installer_text.hpp"
#include "setup/setup_command.hpp"
#include "support/scoped_env.hpp"
#include "support/setup_home.hpp"
#include "support/test_paths.hpp"

namespace marrowlight::setup {
namespace {

namespace fs = std::filesystem;
using testing::fileMode;
using testing::readFile;

// Checks the installer's building blocks one by one, most of them by comparing exact strings,
// lists or states. The text and state tests work in memory, while the POSIX block at the end
// builds small trees in the scratch folder and looks at what is left on disk. Tables of cases
// drive many tests: a loop runs each row through the function, with the input in the failure
// message. The disk tests clear their own folder first, so leftovers of an earlier run can't
// change the result.
const std::string kA(32, 'a');
// Holds each letter from a to p twice, the whole range an extension ID may use. That makes 'q' in
// the cases below the first letter outside it.
const std::string kP = "ponmlkjihgfedcbaponmlkjihgfedcba";

// The first input splits into kP, a blank, kA and an empty piece; the blanks go and kP stays ahead
// of kA, although kA sorts first.
TEST(ExtensionIDs, SettingSplitsTrimsAndKeepsOrder) {
  EXPECT_EQ(parseExtensionIDs(kP + ", ," + kA + ","), (std::vector<std::string>{kP, kA}));
  EXPECT_EQ(parseExtensionIDs(" \t "), std::vector<std::string>{});
  EXPECT_EQ(parseExtensionIDs(kA + "," + kA), (std::vector<std::string>{kA, kA}));  // repeats stay here
  EXPECT_EQ(defaultExtensionIDs(), std::vector<std::string>{"ngifnnpnknglofkabncnhbfimlekfpmf"});
}

// Normalising goes further than parsing: it also lowers the case, drops repeats, and fails on an
// empty list or a malformed ID.
TEST(ExtensionIDs, Normalisation) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
    // An empty error means the row must succeed and `out` is compared; otherwise `out` is ignored
    // and the error text must match exactly.
    std::string error;
  };
  // In the first row the padded kA and the plain kA become one entry, and the upper-case ID turns
  // into kP. Errors quote the cleaned form, so " ABC " is reported as abc. Thirty-one letters fail
  // by length, thirty-two 'q's by letter.
  const Case cases[] = {
      {{" " + kA + " ", "PONMLKJIHGFEDCBAPONMLKJIHGFEDCBA", kA, ""}, {kA, kP}, ""},
      {{"", "  "}, {}, "at least one browser extension ID is required"},
      {{}, {}, "at least one browser extension ID is required"},
      {{kA, std::string(32, 'q')}, {}, "invalid browser extension ID: " + std::string(32, 'q')},
      {{std::string(31, 'a')}, {}, "invalid browser extension ID: " + std::string(31, 'a')},
      {{" ABC "}, {}, "invalid browser extension ID: abc"},
  };
  for (const auto& c : cases) {
    auto got = normalizeExtensionIDs(c.in);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, because the next line dereferences the result, which must hold
      // a value by then.
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.out);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST(Manifest, ExactBytes) {
  // The whole text is compared, so indentation, key order, the slash closing each origin and the
  // absence of a final newline are all fixed. The origins follow the order of the IDs passed in.
  EXPECT_EQ(nativeManifest("/home/u/.local/share/Marrowlight/MarrowlightNativeHost", {kA, kP}),
            "{\n"
            "  \"name\": \"org.marrowlight.native\",\n"
            "  \"description\": \"Marrowlight DLNA native companion\",\n"
            "  \"path\": \"/home/u/.local/share/Marrowlight/MarrowlightNativeHost\",\n"
            "  \"type\": \"stdio\",\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://" +
                kA +
                "/\",\n"
                "    \"chrome-extension://" +
                kP +
                "/\"\n"
                "  ]\n"
                "}");
  // Backslashes escaped as JSON wants them; <, > and & as \u escapes; nothing else changes.
  std::string windows = nativeManifest("C:\\Users\\A&B <x>\\MarrowlightNativeHost.exe", {kA});
  // The literal is raw, so its backslashes are the ones in the output: each single one of the path
  // appears doubled. A search is enough here, since the layout is compared in full above.
  EXPECT_NE(windows.find(R"("path": "C:\\Users\\A\u0026B \u003cx\u003e\\MarrowlightNativeHost.exe")"),
            std::string::npos)
      << windows;
}

TEST(Language, FromWindowsLanguageID) {
  // The low ten bits of a Windows language ID give the primary language. 0x0404 and 0x0804 both
  // give 0x004, so the remaining bits must choose between the two Chinese sets. Languages without
  // a set of their own, such as 0x0407, fall back to English.
  const std::pair<std::uint16_t, const char*> cases[] = {
      {0x0404, "zh-TW"}, {0x0C04, "zh-TW"}, {0x1404, "zh-TW"}, {0x0804, "zh-CN"}, {0x1004, "zh-CN"},
      {0x0411, "ja"},    {0x0409, "en"},    {0x0809, "en"},    {0x0407, "en"},    {0x040C, "en"},
  };
  for (const auto& [id, tag] : cases) EXPECT_EQ(languageFromLanguageID(id), tag) << std::hex << id;
}

TEST(Language, FromLocale) {
  // The language part must match as a whole, so "zhx_CN" and "jam" are English despite how they
  // begin. Bare "zh" counts as Simplified. In a colon-separated list the first entry decides:
  // "en_GB:ja" is English even though a Japanese set exists.
  const std::pair<const char*, const char*> cases[] = {
      {"zh_TW.UTF-8", "zh-TW"},
      {"zh_HK", "zh-TW"},
      {"zh_MO.UTF-8@x", "zh-TW"},
      {"zh-Hant", "zh-TW"},
      {"zh_CN.UTF-8", "zh-CN"},
      {"zh_SG", "zh-CN"},
      {"zh", "zh-CN"},
      {"zh-Hans-CN", "zh-CN"},
      {"ja_JP.UTF-8", "ja"},
      {"ja", "ja"},
      {"en_US.UTF-8", "en"},
      {"de_DE", "en"},
      {"C", "en"},
      {"POSIX", "en"},
      {"", "en"},
      {"ja:en", "ja"},
      {"en_GB:ja", "en"},
      {"zhx_CN", "en"},
      {"jam", "en"},
  };
  for (const auto& [locale, tag] : cases) EXPECT_EQ(languageFromLocale(locale), tag) << locale;
}

#ifndef _WIN32  // on Windows the language is the system's UI language, not the variables
TEST(Language, UserLanguageReadsTheVariablesInOrder) {
  struct Case {
    std::optional<std::string> language, lcAll, lcMessages, lang;
    const char* tag;
  };
  // Each row makes a different variable decide. Empty is passed over just like unset: in the
  // second row LANGUAGE is "" and LC_ALL gives zh-TW, and in the fourth two empty values lead on
  // to LANG.
  const Case cases[] = {
      {"ja_JP", "zh_TW.UTF-8", "zh_CN", "en_US", "ja"},
      {"", "zh_TW.UTF-8", "ja_JP", "en_US", "zh-TW"},
      {std::nullopt, std::nullopt, "zh_CN.UTF-8", "ja_JP", "zh-CN"},
      {std::nullopt, "", "", "ja_JP.UTF-8", "ja"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "en"},
  };
  for (const auto& c : cases) {
    // The guards need names: unnamed temporaries would be destroyed at the end of this statement,
    // before the language is read. They end with the iteration, ahead of the next row's values.
    testing::ScopedEnv a("LANGUAGE", c.language), b("LC_ALL", c.lcAll), m("LC_MESSAGES", c.lcMessages),
        l("LANG", c.lang);
    EXPECT_EQ(userInstallerLanguage(), c.tag);
  }
}
#endif

TEST(Texts, FourCompleteTablesAndTheProgressTranslation) {
  // An unknown tag, or a known one in other letter case, gets the English set instead of an error.
  const std::pair<const char*, const char*> titles[] = {
      {"en", "Marrowlight Service Component"},
      {"zh-CN", "Marrowlight 服务组件"},
      {"zh-TW", "Marrowlight 服務元件"},
      {"ja", "Marrowlight サービスコンポーネント"},
      {"fr", "Marrowlight Service Component"},
      {"ZH-CN", "Marrowlight Service Component"},  // tags are compared exactly
  };
  for (const auto& [tag, title] : titles) EXPECT_EQ(installerCopyForLanguage(tag).windowTitle, title) << tag;

  for (const char* tag : {"en", "zh-CN", "zh-TW", "ja"}) {
    const installerCopy& c = installerCopyForLanguage(tag);
    // The list is kept by hand: a text added to installerCopy is checked for emptiness only once
    // it is added here too.
    const std::string* members[] = {
        &c.windowTitle,          &c.introduction,   &c.installLocation, &c.howToUninstall,
        &c.uninstallGuide,       &c.ready,          &c.cancel,          &c.install,
        &c.installingWait,       &c.previewTitle,   &c.previewStatus,   &c.done,
        &c.installing,           &c.preparingVideo, &c.existingVideo,   &c.failedTitle,
        &c.failedStatus,         &c.retry,          &c.close,           &c.installedTitle,
        &c.compatibilityWarning, &c.success};
    for (const auto* m : members) EXPECT_FALSE(m->empty()) << tag;
    // The progress constants work as keys: a message equal to one of them is swapped for this
    // language's text.
    EXPECT_EQ(c.progress(kProgressInstalling), c.installing);
    EXPECT_EQ(c.progress(kProgressPreparingFFmpeg), c.preparingVideo);
    EXPECT_EQ(c.progress(kProgressFFmpegFound), c.existingVideo);
    // One character off: shown as it is.
    EXPECT_EQ(c.progress("正在安装 Marrowlight 服务组件..."), "正在安装 Marrowlight 服务组件...");
  }
  // The Simplified Chinese set translates Install's texts to themselves.
  const installerCopy& zh = installerCopyForLanguage("zh-CN");
  // Being keys as well as texts, the constants must agree with the zh-CN set, so wording changed
  // in just one of the two places fails here.
  EXPECT_EQ(zh.installing, kProgressInstalling);
  EXPECT_EQ(zh.preparingVideo, kProgressPreparingFFmpeg);
  EXPECT_EQ(zh.existingVideo, kProgressFFmpegFound);
  EXPECT_EQ(installerCopyForLanguage("ja").installingWait, "インストール中です。しばらくお待ちください…");
}

// Walks one machine from ready through installing, failed and installing again to installed. The
// machine only answers with a command; the test plays the caller, which does the work and reports
// back through progress and finished.
TEST(InstallerMachine, InstallFailRetrySucceedWithWarning) {
  const installerCopy& t = installerCopyForLanguage("en");
  InstallerMachine m(t, false);
  EXPECT_EQ(m.state(), InstallerState::kReady);
  EXPECT_EQ(m.view().title, t.windowTitle);
  EXPECT_EQ(m.view().status, t.ready);
  EXPECT_EQ(m.view().installButton, t.install);
  EXPECT_EQ(m.view().cancelButton, t.cancel);
  EXPECT_FALSE(m.view().progressVisible);

  // ASSERT, because everything after it depends on the machine being in the installing state.
  ASSERT_EQ(m.pressInstall(), InstallerCommand::kStartInstall);
  EXPECT_EQ(m.state(), InstallerState::kInstalling);
  EXPECT_EQ(m.view().status, t.installing);
  EXPECT_FALSE(m.view().installEnabled);
  EXPECT_FALSE(m.view().cancelEnabled);
  EXPECT_TRUE(m.view().progressVisible);
  // Nothing starts a second installation or closes the installer meanwhile.
  EXPECT_EQ(m.pressInstall(), InstallerCommand::kNone);
  EXPECT_EQ(m.pressCancel(), InstallerCommand::kNone);
  EXPECT_EQ(m.requestClose(), InstallerCommand::kNone);
  // The refused presses still show: the status now asks the user to wait, until the next progress
  // message replaces it.
  EXPECT_EQ(m.view().status, t.installingWait);
  m.progress(std::string(kProgressFFmpegFound));
  EXPECT_EQ(m.view().status, t.existingVideo);

  // The error's own words are not shown in the status, which is the fixed failure text of the
  // language.
  m.finished(util::fail("disk full"));
  EXPECT_EQ(m.state(), InstallerState::kFailed);
  EXPECT_EQ(m.view().title, t.failedTitle);
  EXPECT_EQ(m.view().status, t.failedStatus);
  EXPECT_EQ(m.view().installButton, t.retry);
  EXPECT_EQ(m.view().cancelButton, t.close);
  EXPECT_TRUE(m.view().installEnabled && m.view().cancelEnabled && m.view().cancelVisible);
  EXPECT_FALSE(m.view().progressVisible);

  ASSERT_EQ(m.pressInstall(), InstallerCommand::kStartInstall);  // Retry starts from the beginning
  Result withWarning;
  withWarning.Installed = true;
  // A warning does not make the installation a failure: with Installed set, it only selects
  // compatibilityWarning in place of the plain success text.
  withWarning.Warning = "no FFmpeg";
  m.finished(withWarning);
  EXPECT_EQ(m.state(), InstallerState::kInstalled);
  EXPECT_EQ(m.view().title, t.installedTitle);
  EXPECT_EQ(m.view().status, t.compatibilityWarning);
  EXPECT_EQ(m.view().installButton, t.done);
  EXPECT_FALSE(m.view().cancelVisible);
  EXPECT_EQ(m.pressInstall(), InstallerCommand::kClose);  // Done closes
}

TEST(InstallerMachine, SuccessCancelAndPreview) {
  const installerCopy& t = installerCopyForLanguage("zh-TW");
  InstallerMachine ready(t, false);
  EXPECT_EQ(ready.pressCancel(), InstallerCommand::kClose);
  // Answering kClose leaves the state alone, which is why the same machine can be used again below
  // and is still ready.
  EXPECT_EQ(ready.requestClose(), InstallerCommand::kClose);
  // Events that arrive outside an installation change nothing.
  ready.progress(std::string(kProgressInstalling));
  ready.finished(Result{});
  EXPECT_EQ(ready.state(), InstallerState::kReady);
  EXPECT_EQ(ready.view().status, t.ready);

  InstallerMachine ok(t, false);
  ASSERT_EQ(ok.pressInstall(), InstallerCommand::kStartInstall);
  // Warning stays empty here, so the plain success text is chosen, unlike in the test above.
  ok.finished(Result{.Installed = true});
  EXPECT_EQ(ok.view().status, t.success);
  EXPECT_EQ(ok.requestClose(), InstallerCommand::kClose);

  // The second argument turns on preview: the first press goes straight to the finished page
  // without a start command, and the second one closes.
  InstallerMachine preview(t, true);
  EXPECT_EQ(preview.pressInstall(), InstallerCommand::kNone);  // nothing is installed
  EXPECT_EQ(preview.state(), InstallerState::kPreviewDone);
  EXPECT_EQ(preview.view().title, t.previewTitle);
  EXPECT_EQ(preview.view().status, t.previewStatus);
  EXPECT_EQ(preview.view().installButton, t.done);
  EXPECT_FALSE(preview.view().cancelVisible);
  EXPECT_EQ(preview.pressInstall(), InstallerCommand::kClose);
}

TEST(SelfRemovalScript, BoundedRetriesAndPercentDoubled) {
  // In a batch file a single % begins an expansion, so the folder 100%ok must be written 100%%ok
  // to reach del and rmdir unchanged.
  const std::string script =
      platform::selfRemovalScript(R"(C:\Users\100%ok\AppData\Local\Marrowlight\MarrowlightNativeHost.exe)",
                                  R"(C:\Users\100%ok\AppData\Local\Marrowlight)");
  // The loop matters because Windows refuses to delete a program that is still running. With tries
  // counted after each failed delete, there are at most 60 deletes and 59 pauses between them,
  // ping serving as the pause. The rmdir has no /s, so it takes only an empty folder, and the
  // script deletes itself last because nothing can run after that.
  EXPECT_EQ(
      script,
      "@echo off\r\n"
      "ping 127.0.0.1 -n 3 >nul\r\n"
      "set /a tries=0\r\n"
      ":retry\r\n"
      R"(del /f /q "C:\Users\100%%ok\AppData\Local\Marrowlight\MarrowlightNativeHost.exe" >nul 2>&1)"
      "\r\n"
      R"(if not exist "C:\Users\100%%ok\AppData\Local\Marrowlight\MarrowlightNativeHost.exe" goto removed)"
      "\r\n"
      "set /a tries+=1\r\n"
      "if %tries% geq 60 goto removed\r\n"
      "ping 127.0.0.1 -n 2 >nul\r\n"
      "goto retry\r\n"
      ":removed\r\n"
      R"(rmdir "C:\Users\100%%ok\AppData\Local\Marrowlight" >nul 2>&1)"
      "\r\n"
      "del /f /q \"%~f0\" >nul 2>&1\r\n");
  // A folder that was there before the installation stays: no rmdir at all.
  const std::string keep = platform::selfRemovalScript(R"(C:\Marrowlight\MarrowlightNativeHost.exe)", "");
  // An empty second argument means there is no folder to remove; the label must remain, as the
  // loop jumps to it.
  EXPECT_EQ(keep.find("rmdir"), std::string::npos) << keep;
  EXPECT_TRUE(keep.ends_with(":removed\r\ndel /f /q \"%~f0\" >nul 2>&1\r\n")) << keep;
}

TEST(RemovalPaths, PartsBelowARootAndItsParents) {
#ifdef _WIN32
  const std::string r = R"(C:\Users\u\AppData\Local)";
  const std::string s = "\\";
#else
  const std::string r = "/home/u/.local/share";
  const std::string s = "/";
#endif
  struct Case {
    std::string path;
    // The names from the root down to the path, or nullopt when the path is not strictly below the
    // root.
    std::optional<std::vector<std::string>> parts;
    bool rootOrParent;
  };
  // Dots are resolved in the text before comparing: root/a/../Marrowlight gives just Marrowlight.
  // The share2 row would fool a plain prefix test, since the POSIX root's text also begins that
  // sibling's path. Three steps up and down into v ends beside the user's folder, so it is neither
  // below the root nor a parent of it.
  const Case cases[] = {
      {r + s + "Marrowlight", std::vector<std::string>{"Marrowlight"}, false},
      {r + s + "Marrowlight" + s + "x.json", std::vector<std::string>{"Marrowlight", "x.json"}, false},
      {r + s + "Marrowlight" + s, std::vector<std::string>{"Marrowlight"}, false},
      {r + s + "a" + s + ".." + s + "Marrowlight", std::vector<std::string>{"Marrowlight"}, false},
      {r, std::nullopt, true},
      {r + s, std::nullopt, true},
      {r + s + "..", std::nullopt, true},
      {r + s + ".." + s + ".." + s + ".." + s + "v", std::nullopt, false},
      {r + s + ".." + s + "share2" + s + "Marrowlight", std::nullopt, false},  // a sibling
      {"Marrowlight", std::nullopt, false},                                    // relative
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(platform::partsBelow(r, c.path), c.parts);
    EXPECT_EQ(platform::isRootOrParent(r, c.path), c.rootOrParent);
  }
  // A relative root is refused, even when the path's text plainly continues it.
  EXPECT_FALSE(platform::partsBelow("relative", "relative" + s + "a"));
}

// The install paths keep the characters of a user's folder (a Chinese user name, say): on Windows they must
// not pass through the system's code page.
TEST(Paths, InstallPathsKeepTheTextOfTheApplicationDataFolder) {
#ifdef _WIN32
  const std::string base = "C:\\Users\\张三\\AppData\\Local";
  const std::string sep = "\\", exe = ".exe";
#else
  const std::string base = "/home/张三/.local/share";
  const std::string sep = "/", exe;
#endif
  // Set on both platforms, and installPaths is expected to build on it in each case.
  testing::ScopedEnv local("LOCALAPPDATA", base);
  auto paths = installPaths();
  ASSERT_TRUE(paths) << paths.error().text();
  const std::string dir = base + sep + "Marrowlight";
  // Compared as strings byte for byte, so a round trip through another encoding would show up in
  // the folder's name.
  EXPECT_EQ(paths->installDir, dir);
  EXPECT_EQ(paths->executable, dir + sep + "MarrowlightNativeHost" + exe);
  EXPECT_EQ(paths->manifest, dir + sep + "org.marrowlight.native.json");
  EXPECT_EQ(paths->ffmpeg, dir + sep + "ffmpeg" + exe);
  EXPECT_EQ(paths->notice, dir + sep + "FFMPEG_SOURCE.txt");
}

#ifndef _WIN32  // symbolic links, case-sensitive names, permission bits, umask and inodes are POSIX's
TEST(Removal, NeverAtALinkNorThroughOne) {
  const fs::path root = fs::path(testing::scratchDir()) / "removal";
  struct Case {
    const char* path;  // relative to root/data, or absolute from the scratch folder when it starts with "^"
    bool folder;       // removeEmptyFolder, else removeFileBelow
    bool removed;
  };
  // Both functions must refuse in two situations: when a link is the last part or any folder on
  // the way below the root, and when the path lies elsewhere. Refusal means returning false and
  // leaving the entry in place.
  const Case cases[] = {
      {"real/file", false, true},
      {"real/empty", true, true},
      {"real/full", true, false},           // not empty
      {"real/full/kept", false, true},      // a file in it is fine
      {"real/link-to-file", false, false},  // a link is no file
      {"real/link-to-empty", true, false},  // nor a folder
      {"linked/file", false, false},        // through a link to a folder
      {"linked/empty", true, false},
      {"real/missing", false, false},
      {"^elsewhere/file", false, false},  // not below the root
      {"^elsewhere/empty", true, false},
      {"^", true, false},  // a parent of the root, not empty
      {"", true, false},   // the root itself, not empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Rebuilt for each row, since a successful row has removed something that later rows rely on.
    fs::remove_all(root);
    fs::create_directories(root / "data/real/empty");
    fs::create_directories(root / "data/real/full");
    fs::create_directories(root / "elsewhere/empty");
    fs::create_directories(root / "target/empty");
    for (const char* file : {"data/real/file", "data/real/full/kept", "elsewhere/file", "target/file"}) {
      std::ofstream(root / file) << "x";
    }
    fs::create_symlink(root / "target/file", root / "data/real/link-to-file");
    fs::create_symlink(root / "target/empty", root / "data/real/link-to-empty");
    fs::create_symlink(root / "target", root / "data/linked");
    const std::string text = c.path;
    // "^elsewhere/file" becomes root/elsewhere/file, outside the data folder used as the base,
    // while "real/file" becomes root/data/real/file.
    const fs::path path = text.starts_with("^") ? root / text.substr(1) : root / "data" / text;
    const std::string base = (root / "data").string();
    // symlink_status looks at the link itself; fs::exists on the plain path would follow it and
    // report on the target instead.
    const bool existed = fs::exists(fs::symlink_status(path));
    const bool removed = c.folder ? platform::removeEmptyFolder(base, path.string())
                                  : platform::removeFileBelow(base, path.string());
    EXPECT_EQ(removed, c.removed);
    // An entry must be gone exactly when removal was reported. For real/missing, existed is false,
    // so it must simply still be absent.
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), existed && !c.removed);
    // What a link leads to is never touched.
    EXPECT_TRUE(fs::exists(root / "target/file") && fs::exists(root / "target/empty"));
  }
  // An empty root and its empty parents go, when they are no links.
  fs::remove_all(root);
  fs::create_directories(root / "made/data");
  // The inner folder has to go first, as "made" is empty only after that. The second call still
  // names the removed folder as the root and must work without it.
  EXPECT_TRUE(platform::removeEmptyFolder((root / "made/data").string(), (root / "made/data").string()));
  EXPECT_TRUE(platform::removeEmptyFolder((root / "made/data").string(), (root / "made").string()));
  fs::create_directories(root / "target");
  fs::create_symlink(root / "target", root / "data");
  // The target is empty, so the refusal comes from the root being a link, not from its contents.
  EXPECT_FALSE(platform::removeEmptyFolder((root / "data").string(), (root / "data").string()));
  EXPECT_TRUE(fs::is_symlink(root / "data"));
}

TEST(WriteFileReplacing, NewNameEveryTimeExactModeNothingLeftOver) {
  const fs::path dir = fs::path(testing::scratchDir()) / "write-replacing";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "victim") << "mine";
  // Whatever is planted at the names a writer might pick in advance is left as it is.
  fs::create_symlink(dir / "victim", dir / "file.new");
  fs::create_symlink(dir / "victim", dir / "file.tmp");
  // Under this mask a file created with 0644 would end up 0600, so the check below passes only if
  // the mode is set apart from creation. The mask belongs to the whole process, so it is put back
  // before any ASSERT can leave the test.
  const mode_t oldMask = ::umask(077);
  auto written = platform::writeFileReplacing((dir / "file").string(), "contents", 0644);
  ::umask(oldMask);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(readFile(dir / "file"), "contents");
  EXPECT_EQ(fileMode(dir / "file"), 0644);
  EXPECT_FALSE(fs::is_symlink(dir / "file"));
  EXPECT_EQ(readFile(dir / "victim"), "mine");
  // A link at the name itself is replaced, not written through.
  fs::remove(dir / "file");
  fs::create_symlink(dir / "victim", dir / "file");
  // Mode 0600 differs from the first write's 0644, which shows that the mode follows the argument
  // on each call.
  ASSERT_TRUE(platform::writeFileReplacing((dir / "file").string(), "again", 0600));
  EXPECT_FALSE(fs::is_symlink(dir / "file"));
  EXPECT_EQ(fileMode(dir / "file"), 0600);
  EXPECT_EQ(readFile(dir / "victim"), "mine");
  // The four are victim, file.new, file.tmp and file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 4);  // no temporary left
  // A missing parent folder is an error and is not created, so the count stays at four.
  EXPECT_FALSE(platform::writeFileReplacing((dir / "no/such/file").string(), "x", 0644));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 4);
}

TEST(CreateFolders, TellsWhichItMade) {
  const fs::path dir = fs::path(testing::scratchDir()) / "create-folders";
  fs::remove_all(dir);
  fs::create_directories(dir / "there");
  fs::create_symlink(dir / "there", dir / "link");
  std::vector<std::string> made;
  ASSERT_TRUE(platform::createFolders((dir / "link/a/b").string(), made));
  // Outer folder first, and spelled through the link as the caller wrote it. "link" is not listed,
  // because it was there before.
  EXPECT_EQ(made, (std::vector<std::string>{(dir / "link/a").string(), (dir / "link/a/b").string()}));
  // Cleared so that an empty list afterwards speaks for the second call alone, which succeeds
  // without making anything.
  made.clear();
  ASSERT_TRUE(platform::createFolders((dir / "link/a/b").string(), made));
  EXPECT_TRUE(made.empty());
  std::ofstream(dir / "file") << "x";
  made.clear();
  // A regular file stands where a folder is needed. The message names the full path asked for, not
  // the part that got in the way.
  auto failed = platform::createFolders((dir / "file/below").string(), made);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("create " + (dir / "file/below").string() + ": "))
      << failed.error().text();
}

TEST(Paths, SamePathComparesExactlyOrByIdentity) {
  fs::path dir = fs::path(testing::scratchDir()) / "same-path";
  fs::remove_all(dir);
  fs::create_directories(dir / "sub");
  // Needs a file system that tells host from Host; otherwise this would overwrite the first file
  // and the case check below could not hold.
  std::ofstream(dir / "host") << "x";
  std::ofstream(dir / "Host") << "y";
  fs::create_symlink(dir / "host", dir / "link");
  const std::string d = dir.string();
  EXPECT_TRUE(platform::samePath(d + "/host", d + "/sub/../host"));
  EXPECT_TRUE(platform::samePath(d + "//host", d + "/./host"));
  EXPECT_TRUE(platform::samePath(d + "/link", d + "/host"));   // the same file
  EXPECT_FALSE(platform::samePath(d + "/Host", d + "/host"));  // case matters here
  // Neither path exists, so there is no file identity to compare and only the cleaned text can
  // decide; the next line shows equal text still matching.
  EXPECT_FALSE(platform::samePath(d + "/missing", d + "/missing2"));
  EXPECT_TRUE(platform::samePath(d + "/missing", d + "/sub/../missing"));
}

TEST(CopyFile, ByteIdenticalExecutableReplacedAtomically) {
  fs::path dir = fs::path(testing::scratchDir()) / "copy-file";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string content(3 << 20, '\0');
  // The pattern repeats every 251 bytes, which divides no power-of-two block size, so a block
  // copied twice or out of order changes the content. It also includes zero bytes, which would cut
  // short any handling as a C string.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  std::ofstream(dir / "source", std::ios::binary) << content;
  std::ofstream(dir / "target") << "old";
  ::chmod((dir / "target").c_str(), 0600);
  // Remembers the old target's inode. Its mode was set to 0600 above, so 0755 after the copy can't
  // be left over from it.
  struct stat before {};
  ::stat((dir / "target").c_str(), &before);
  mode_t oldMask = ::umask(077);  // the copy is 0755 whatever the umask
  auto copied = copyFile((dir / "source").string(), (dir / "target").string());
  ::umask(oldMask);
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(readFile(dir / "target"), content);
  EXPECT_EQ(fileMode(dir / "target"), 0755);
  struct stat st {};
  ::stat((dir / "target").c_str(), &st);
  EXPECT_NE(st.st_ino, before.st_ino);  // a new file renamed over the old one, not the old one rewritten
  // Just source and target: the temporary was renamed into place, not left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 2);

  auto missing = copyFile((dir / "nothing").string(), (dir / "target").string());
  ASSERT_FALSE(missing);
  // The error must name the source that could not be found.
  EXPECT_NE(missing.error().text().find("nothing"), std::string::npos);
  auto noFolder = copyFile((dir / "source").string(), (dir / "no/such/folder/target").string());
  ASSERT_FALSE(noFolder);
  // Two failed copies later, the target still holds the content of the successful one.
  EXPECT_EQ(readFile(dir / "target"), content);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 2);  // no temporary left
}
#endif

}  // namespace
}  // namespace marrowlight::setup
