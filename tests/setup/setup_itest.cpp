// The real `marrowlight` as the setup program, in a throwaway home: install and uninstall for the browsers,
// the FFmpeg warning, failures, the four languages, the verbs, the terminal face on a real pseudo-terminal,
// and the "uninstall" action answered by the installed copy itself.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "cli/host_client.hpp"
#include "platform/process.hpp"
#include "setup/installer_text.hpp"
#include "support/host_process.hpp"
#include "support/run_program.hpp"
#include "support/setup_home.hpp"
#include "support/test_paths.hpp"
#include "util/json.hpp"

namespace marrowlight {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fileMode;
using testing::manifestFor;
using testing::readFile;
using testing::TempHome;
using util::Json;

// Paths below the configuration folder, one of them two levels deep. registeredBrowsers reports in
// this order, so expected lists must be written in it too.
const char* kBrowsers[] = {"google-chrome", "chromium", "microsoft-edge", "BraveSoftware/Brave-Browser",
                           "vivaldi"};

using testing::runProgram;  // with no terminal: standard input is the null device

platform::RunResult setup(std::vector<std::string> args) {
  return runProgram(testing::hostBinary(), std::move(args));
}

// The browsers that got our manifest, each checked to hold exactly `manifest` with mode 0644.
std::vector<std::string> registeredBrowsers(const TempHome& home, const std::string& manifest) {
  std::vector<std::string> found;
  for (const char* browser : kBrowsers) {
    fs::path file = home.config() / browser / "NativeMessagingHosts/org.marrowlight.native.json";
    // A browser without our manifest is skipped, not failed. The caller decides from the returned
    // list which ones should have it.
    if (!fs::exists(file)) continue;
    EXPECT_EQ(readFile(file), manifest) << file;
    EXPECT_EQ(fileMode(file), 0644) << file;
    found.push_back(browser);
  }
  return found;
}

TEST(Setup, InstallWithoutBrowsersThenUninstallLeavesTheHomeAsItWas) {
  TempHome home("plain");
  const auto before = home.listing();

  auto installed = setup({"--install"});
  ASSERT_EQ(installed.status.code, 0) << installed.out << installed.err;
  // A successful install keeps standard error empty, while a successful uninstall reports there,
  // as checked further down.
  EXPECT_EQ(installed.err, "");
  // Each state of the installer as a line.
  EXPECT_NE(installed.out.find("Marrowlight Service Component: Ready.\n"), std::string::npos)
      << installed.out;
  EXPECT_NE(installed.out.find("Install location: " + home.installDir().string() + "\n"), std::string::npos);
  EXPECT_NE(installed.out.find("Marrowlight Service Component installed: Installation complete."),
            std::string::npos)
      << installed.out;

  // The copy is byte-identical and executable; the manifest beside it and, with no browser configured, in
  // Chrome's and Chromium's folders.
  EXPECT_EQ(readFile(home.installedHost()), readFile(testing::hostBinary()));
  EXPECT_EQ(fileMode(home.installedHost()), 0755);
  const std::string manifest = manifestFor(home.installedHost());
  EXPECT_EQ(readFile(home.installDir() / "org.marrowlight.native.json"), manifest);
  // Neither folder existed before, so the installer made both, and the record below must name them
  // for the uninstall to take them away.
  EXPECT_EQ(registeredBrowsers(home, manifest), (std::vector<std::string>{"google-chrome", "chromium"}));
  // Beside them the record of what the installation made, which is what uninstalling takes away.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.installDir()), fs::directory_iterator{}), 3);
  // The arrays are compared in order: a folder comes before the one inside it, so removing from
  // the end empties the inner one first. The record does not list itself.
  auto record = util::parseJson(readFile(home.installDir() / "install-record.json"));
  ASSERT_TRUE(record) << record.error().text();
  const fs::path c = home.config();
  EXPECT_EQ(
      *record,
      (Json{{"folders",
             {home.installDir().string(), (c / "google-chrome").string(),
              (c / "google-chrome/NativeMessagingHosts").string(), (c / "chromium").string(),
              (c / "chromium/NativeMessagingHosts").string()}},
            {"files",
             {home.installedHost().string(), (home.installDir() / "org.marrowlight.native.json").string(),
              (c / "google-chrome/NativeMessagingHosts/org.marrowlight.native.json").string(),
              (c / "chromium/NativeMessagingHosts/org.marrowlight.native.json").string()}}}));
  EXPECT_EQ(fileMode(home.installDir() / "install-record.json"), 0644);

  // The installed copy runs and is the host.
  auto version = runProgram(home.installedHost().string(), {"--version", "extra"});
  // The extra argument after --version does not change the answer.
  EXPECT_EQ(version.out, "0.7.0\n");

  auto removed = setup({"--uninstall"});
  ASSERT_EQ(removed.status.code, 0) << removed.err;
  EXPECT_EQ(removed.err, "Marrowlight: Marrowlight 服务组件已卸载。\n");
  // The listing covers the whole home, so an empty browser folder left behind would fail as surely
  // as a file.
  EXPECT_EQ(home.listing(), before);
}

TEST(Setup, InstallsForTheBrowsersPresentAndAgainFromTheInstalledCopy) {
  TempHome home("browsers");
  for (const char* browser : {"chromium", "BraveSoftware/Brave-Browser", "vivaldi"}) {
    fs::create_directories(home.config() / browser / "Default");
  }
  // A manifest of another host stays untouched.
  fs::create_directories(home.config() / "chromium/NativeMessagingHosts");
  std::ofstream(home.config() / "chromium/NativeMessagingHosts/com.other.host.json") << "{}";
  // Taken after the other host's manifest is written, so the last comparison requires chromium's
  // NativeMessagingHosts folder to survive, while those made for the other two browsers must go.
  const auto before = home.listing();

  auto first = setup({"--install"});
  ASSERT_EQ(first.status.code, 0) << first.out << first.err;
  const std::string manifest = manifestFor(home.installedHost());
  // google-chrome is absent from the list: the fallback to Chrome and Chromium applies only when
  // no browser is configured.
  EXPECT_EQ(registeredBrowsers(home, manifest),
            (std::vector<std::string>{"chromium", "BraveSoftware/Brave-Browser", "vivaldi"}));

  // Installing again from the installed copy: nothing to copy, the registrations rewritten, nothing left
  // over.
  const auto installedListing = home.listing();
  struct stat copied {};
  ::stat(home.installedHost().c_str(), &copied);
  auto again = runProgram(home.installedHost().string(), {"--install"});
  ASSERT_EQ(again.status.code, 0) << again.out << again.err;
  struct stat after {};
  ::stat(home.installedHost().c_str(), &after);
  // A copy written to a new file and renamed into place would get another inode number, even with
  // equal bytes.
  EXPECT_EQ(after.st_ino, copied.st_ino);  // not copied over itself
  EXPECT_EQ(home.listing(), installedListing);

  // The installed copy removes itself.
  auto removed = runProgram(home.installedHost().string(), {"--uninstall"});
  ASSERT_EQ(removed.status.code, 0) << removed.err;
  EXPECT_EQ(home.listing(), before);
}

TEST(Setup, WithoutFFmpegTheInstallSucceedsWithTheCommandThatInstallsIt) {
  TempHome home("no-ffmpeg");
  fs::path bin = home.home() / "bin";  // a search path without FFmpeg
  fs::create_directories(bin);
  testing::ScopedEnv path("PATH", bin.string());
  auto installed = setup({"--install"});
  ASSERT_EQ(installed.status.code, 0) << installed.out << installed.err;
  // The state line is checked against the English copy, whereas the failure message below it is
  // Chinese text with an English reason inside. Both must be in the output, and the exit status is
  // still 0.
  const auto& t = setup::installerCopyForLanguage("en");
  EXPECT_NE(installed.out.find(t.installedTitle + ": " + t.compatibilityWarning), std::string::npos)
      << installed.out;
  EXPECT_NE(installed.out.find("伴侣进程已安装，但 FFmpeg 安装失败：FFmpeg was not found; install it with: "
                               "sudo apt install ffmpeg"),
            std::string::npos)
      << installed.out;
  EXPECT_TRUE(fs::exists(home.installedHost()));
}

TEST(Setup, AFailedInstallExitsOneWithItsReason) {
  TempHome home("fails");
  // The data folder cannot be made: a file stands where a folder must go.
  std::ofstream(home.home() / "blocked") << "x";
  // Creating "blocked/share" must fail because its parent is a regular file, whatever rights the
  // user running the test has.
  testing::ScopedEnv data("XDG_DATA_HOME", (home.home() / "blocked/share").string());
  auto failed = setup({"--install"});
  EXPECT_EQ(failed.status.code, 1);
  // Only the start is compared, up to the path; the reason that follows is left open.
  EXPECT_TRUE(
      failed.err.starts_with("Marrowlight 安装失败: create " + (home.home() / "blocked/share").string()))
      << failed.err;
  const auto& t = setup::installerCopyForLanguage("en");
  EXPECT_NE(failed.out.find(t.failedTitle + ": " + t.failedStatus), std::string::npos) << failed.out;
  // In a home without browsers a successful install makes this folder, so its absence shows that
  // the failure came before any registration.
  EXPECT_FALSE(fs::exists(home.config() / "chromium"));
}

TEST(Setup, FourLanguagesInThePreview) {
  struct Case {
    const char* variable;
    const char* value;
    const char* tag;
  };
  // The rows cover a LANGUAGE list whose first entry counts, locale names with an encoding suffix,
  // and a language without its own text: "de_DE.UTF-8" falls back to English.
  const Case cases[] = {
      {"LANGUAGE", "zh_TW:en", "zh-TW"},
      {"LC_ALL", "ja_JP.UTF-8", "ja"},
      {"LC_MESSAGES", "zh_CN.UTF-8", "zh-CN"},
      {"LANG", "de_DE.UTF-8", "en"},
  };
  TempHome home("preview");
  const auto before = home.listing();
  for (const auto& c : cases) {
    // All four variables are cleared before one is set, since a value inherited from the caller
    // could otherwise decide the language. `set` has to come after them, or the clearing would
    // undo it.
    testing::ScopedEnv a("LANGUAGE", std::nullopt), b("LC_ALL", std::nullopt), m("LC_MESSAGES", std::nullopt),
        l("LANG", std::nullopt);
    testing::ScopedEnv set(c.variable, std::string(c.value));
    auto preview = setup({"--ui-preview"});
    ASSERT_EQ(preview.status.code, 0) << preview.err;
    const auto& t = setup::installerCopyForLanguage(c.tag);
    EXPECT_TRUE(preview.out.starts_with(t.windowTitle + "\n" + t.introduction + "\n"))
        << c.tag << preview.out;
    EXPECT_NE(preview.out.find(t.windowTitle + ": " + t.ready + "\n"), std::string::npos) << c.tag;
    EXPECT_NE(preview.out.find(t.previewTitle + ": " + t.previewStatus + "\n"), std::string::npos) << c.tag;
  }
  EXPECT_EQ(home.listing(), before);  // a preview installs nothing
}

// The first argument decides: --version followed by --install only prints the version. Verbs are
// case-sensitive, an unknown one exits with 2, and uninstalling where nothing is installed
// succeeds. The last check shows that none of these calls installed anything.
TEST(Setup, Verbs) {
  TempHome home("verbs");
  auto version = setup({"--version", "--install"});
  EXPECT_EQ(version.status.code, 0);
  EXPECT_EQ(version.out, "0.7.0\n");
  auto capital = setup({"--Install"});
  EXPECT_EQ(capital.status.code, 2);
  EXPECT_EQ(capital.err, "Marrowlight: 不支持的命令：--Install\n");
  auto nothingInstalled = setup({"--uninstall"});
  EXPECT_EQ(nothingInstalled.status.code, 0) << nothingInstalled.err;
  EXPECT_FALSE(fs::exists(home.installDir()));
}

// Here the uninstall is asked for over the host's message exchange, not on the command line, so
// the running program has to delete its own file, still answer, and then end.
TEST(Setup, TheUninstallActionRemovesTheRunningHostAndEndsIt) {
  TempHome home("action");
  const auto before = home.listing();
  ASSERT_EQ(setup({"--install"}).status.code, 0);

  auto host = cli::HostClient::start(home.installedHost().string());
  ASSERT_TRUE(host) << host.error().text();
  // This answer is kept to compare its FFmpeg part with the one in the uninstall reply; after the
  // uninstall the host could no longer be asked.
  auto pong = host->exchange(R"({"requestId":"1","action":"ping"})");
  ASSERT_TRUE(pong) << pong.error().text();
  auto answer = host->exchange(R"({"requestId":"2","action":"uninstall","extra":{"ignored":true}})");
  ASSERT_TRUE(answer) << answer.error().text();
  Json reply = Json::parse(*answer);
  ASSERT_TRUE(reply.value("ok", false)) << *answer;
  const Json& result = reply["result"];
  EXPECT_EQ(result["installed"], false);
  EXPECT_FALSE(result.contains("installDir"));
  EXPECT_FALSE(result.contains("warning"));
  EXPECT_EQ(result["ffmpegInstalled"], false);
  EXPECT_EQ(result["ffmpeg"], Json::parse(*pong)["result"]["ffmpeg"]);
  // The host ends by itself after the answer: nothing more is read.
  EXPECT_TRUE(testing::eventually(10s, [&] { return !host->running(); }));
  EXPECT_EQ(home.listing(), before);
}

// ---- the terminal face on a real pseudo-terminal ----

class Terminal {
 public:
  explicit Terminal(std::vector<std::string> args) {
    std::vector<std::string> argv = {testing::hostBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The parent gets the master side in fd_, and in the child the terminal becomes standard
    // input, output and error. The child's pointers refer to strings in `argv`, which is filled
    // before the fork. execv returns only on failure, and _exit then ends the child without
    // running the test program's cleanup.
    pid_ = ::forkpty(&fd_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    // Only a child that has not been reaped is killed: once it has been waited for, its process
    // number may belong to another process.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  void press(std::string_view keys) {
    // A failed assertion here only leaves press; the test goes on, and usually fails at its next
    // wait.
    ASSERT_EQ(::write(fd_, keys.data(), keys.size()), ssize_t(keys.size()));
  }

  // Reads the screen output until it holds `text` after what was already waited for.
  bool waitFor(const std::string& text, std::chrono::seconds timeout = 30s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The search restarts at consumed_ after each read, so a text split over two reads is still
      // found. A match at 100 of a 5-byte text moves consumed_ to 105, and the next call cannot
      // match the same output again. Waits must therefore follow the order in which texts appear.
      if (auto at = output_.find(text, consumed_); at != std::string::npos) {
        consumed_ = at + text.size();
        return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // On a timeout or an interrupted poll the loop goes round again, and the deadline check
      // above decides whether to stop.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      // On Linux, reading the master fails once the program has closed its side, so no more output
      // can come.
      if (n <= 0) return output_.find(text, consumed_) != std::string::npos;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // The exit status once the program has ended by itself (-1 when it did not within the time).
  int exitCode(std::chrono::seconds timeout = 20s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      char buffer[4096];
      pollfd p{fd_, POLLIN, 0};
      // Pending output is read and thrown away, because a program blocked on a full terminal
      // buffer could never exit. It is not added to output_, so waitFor cannot find it later.
      if (::poll(&p, 1, 50) > 0 && ::read(fd_, buffer, sizeof buffer) > 0) continue;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Death by a signal also gives -1, the same as a timeout.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    return -1;
  }

  const std::string& output() const { return output_; }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string output_;
  std::size_t consumed_ = 0;
};

TEST(SetupTerminal, EnterInstallsClosingWaitsAndQCloses) {
  TempHome home("tty");
  const auto& t = setup::installerCopyForLanguage("en");
  // Must be set before the Terminal is made, since the child takes its environment at the fork.
  testing::ScopedEnv lang("LANGUAGE", std::string("en"));
  Terminal term({});  // no verb: installs
  ASSERT_TRUE(term.waitFor(t.ready)) << term.output();
  ASSERT_TRUE(term.waitFor("[Enter] " + t.install + "   [q] " + t.cancel)) << term.output();
  // Enter, then q at once: the installation has begun, so closing is refused and said so.
  term.press("\rq");
  ASSERT_TRUE(term.waitFor(t.installingWait)) << term.output();
  ASSERT_TRUE(term.waitFor(t.installedTitle)) << term.output();
  ASSERT_TRUE(term.waitFor("[Enter] " + t.done)) << term.output();
  EXPECT_EQ(fileMode(home.installedHost()), 0755);
  // The installer stays until the user closes it.
  std::this_thread::sleep_for(300ms);
  term.press("q");
  EXPECT_EQ(term.exitCode(), 0) << term.output();
}

// Each block ends its Terminal before the next one starts. The first goes through the preview with
// Enter twice, the second leaves at once with Esc, and the home is compared after both.
TEST(SetupTerminal, PreviewInJapaneseAndEscCloses) {
  TempHome home("tty-preview");
  const auto before = home.listing();
  const auto& t = setup::installerCopyForLanguage("ja");
  testing::ScopedEnv lang("LANGUAGE", std::string("ja_JP"));
  {
    Terminal term({"--ui-preview"});
    ASSERT_TRUE(term.waitFor(t.windowTitle)) << term.output();
    ASSERT_TRUE(term.waitFor(t.ready)) << term.output();
    term.press("\r");
    ASSERT_TRUE(term.waitFor(t.previewStatus)) << term.output();
    term.press("\r");  // Done closes
    EXPECT_EQ(term.exitCode(), 0) << term.output();
  }
  {
    Terminal term({"--ui-preview"});
    ASSERT_TRUE(term.waitFor(t.ready)) << term.output();
    // Arrow and function keys also begin with this byte, so the program has to recognise it as Esc
    // when nothing follows.
    term.press("\x1b");
    EXPECT_EQ(term.exitCode(), 0) << term.output();
  }
  EXPECT_EQ(home.listing(), before);
}

}  // namespace
}  // namespace marrowlight
