/*
 * Runs real programs such as /bin/sh, /bin/cat and /bin/sleep through run(), Process and
 * startDetached() and checks their output, end status and clean-up, partly by reading /proc. The
 * run() tests build options with command() or shell(), adjust them and pass them to mustRun(),
 * while tests that expect a failed start call run() directly. The Process tests drive the pipes,
 * waiting and killing step by step, and the detached ones poll until the child has been reaped.
 * Time limits are kept well below the lifetime of the sleeping children, so waiting for a natural
 * end shows as a failure.
 */
#include "platform/process.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/processes.hpp"
#include "support/test_paths.hpp"

namespace marrowlight::platform {
namespace {

using namespace std::chrono_literals;

// Sets only the program, its arguments and the time limit. A test fills in the rest on the
// returned object, and the deadline tests replace the 60 s with, for example, 300 ms.
RunOptions command(std::string program, std::vector<std::string> args = {}) {
  RunOptions options;
  options.process.program = std::move(program);
  options.process.args = std::move(args);
  options.timeout = 60s;  // a fault that would hang shows as a timeout instead
  return options;
}

// The whole script is the one argument after -c, so redirections, `$$` and `;` work here, whereas
// command() hands such characters to the program as they are.
RunOptions shell(std::string script) { return command("/bin/sh", {"-c", std::move(script)}); }

// A failed start is recorded without ending the test, and the caller gets a default RunResult, so
// it can go on to its own checks without touching an empty result.
RunResult mustRun(const RunOptions& options) {
  auto result = run(options);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text());
  return result ? *result : RunResult{};
}

// Listing the folder opens a descriptor too, which is counted. It is there in each call, so it
// cancels out when two counts are compared.
std::size_t openFdCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists and so
// gives false, and errno is read only after kill has failed.
bool reaped(long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// The state letter of /proc/<pid>/stat ('S' sleeping, 'Z' ended but not reaped, ...); 0 when there is none.
char processState(long pid) {
  // For a pid that is gone the file does not open, the string stays empty and the search below
  // finds nothing.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself contain ')' or blanks, so the search
  // runs from the end. In "12 (sh) S 1" the last ')' is at 6 and the state letter at 8.
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

TEST(Run, CapturesStdoutAndStderrSeparately) {
  RunOptions options = shell("printf 'to out'; printf 'to err' >&2; exit 3");
  options.captureStderr = true;
  RunResult result = mustRun(options);
  EXPECT_EQ(result.out, "to out");
  EXPECT_EQ(result.err, "to err");
  // A non-zero exit is a result, not an error: run() still returns a value, and only success()
  // turns false.
  EXPECT_EQ(result.status.code, 3);
  EXPECT_FALSE(result.success());
}

TEST(Run, DiscardsStreamsThatAreNotCaptured) {
  RunOptions options = shell("printf out; printf err >&2");
  options.captureStdout = false;
  RunResult result = mustRun(options);
  // Capturing of stderr is left at its default here, so the empty err also pins that default to
  // off.
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.success());
}

TEST(Run, ReportsExitCodesAndSignals) {
  struct Case {
    RunOptions options;
    int code;
    int signal;
  };
  // An end by signal is told apart by code -1, a normal exit by signal 0. `$$` is the shell's own
  // pid, so the shell itself dies of the signal instead of reporting a child's death as an exit
  // code.
  Case cases[] = {
      {command("/bin/true"), 0, 0},
      {command("/bin/false"), 1, 0},
      {shell("exit 42"), 42, 0},
      {shell("kill -TERM $$"), -1, SIGTERM},
      {shell("kill -KILL $$"), -1, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.process.args.empty() ? c.options.process.program : c.options.process.args.back());
    RunResult result = mustRun(c.options);
    EXPECT_EQ(result.status.code, c.code);
    EXPECT_EQ(result.status.signal, c.signal);
    EXPECT_EQ(result.status.success(), c.code == 0 && c.signal == 0);
    EXPECT_FALSE(result.timedOut);
    EXPECT_FALSE(result.canceled);
  }
}

TEST(Run, PassesArgumentsVerbatimWithoutAShell) {
  // Each argument reaches the child as one word, shell characters included.
  RunResult result = mustRun(command("/bin/echo", {"a b", "$HOME", "*", "; rm -rf /"}));
  // A shell would have expanded $HOME and * and ended the command at the semicolon. The single
  // blanks between the words and the final newline come from echo.
  EXPECT_EQ(result.out, "a b $HOME * ; rm -rf /\n");
}

TEST(Run, FeedsInputThroughStdin) {
  RunOptions options = command("/bin/cat");
  options.input = "hello\nworld";
  RunResult result = mustRun(options);
  // cat ends only at the end of its input, so success also shows that run() closed the pipe after
  // the last byte.
  EXPECT_TRUE(result.success());
  EXPECT_EQ(result.out, "hello\nworld");

  // Absent input means the null device: the child sees the end of input at once.
  EXPECT_EQ(mustRun(command("/bin/cat")).out, "");
}

TEST(Run, EchoesSeveralMebibytesWithoutDeadlock) {
  // Far more than a pipe holds in both directions: writing all input before reading would stall for good.
  std::string input;
  input.reserve(8 << 20);
  // The text "0\n1\n2\n..." is different at each place, so a lost or swapped block changes the
  // comparison. The loop stops with the line that reaches 8 MiB, which may go a few bytes past it.
  for (std::size_t i = 0; input.size() < (8u << 20); ++i) input += std::to_string(i) + '\n';
  RunOptions options = command("/bin/cat");
  options.input = input;
  RunResult result = mustRun(options);
  EXPECT_FALSE(result.timedOut);
  EXPECT_TRUE(result.success());
  EXPECT_EQ(result.out.size(), input.size());
  // EXPECT_EQ would print both strings of 8 MiB on a failure.
  EXPECT_TRUE(result.out == input);
}

TEST(Run, ChildThatClosesItsInputEarlyDoesNotEndUs) {
  // The child exits without reading: our writes meet a closed pipe (SIGPIPE would end this test process).
  RunOptions options = shell("exec 0<&-; printf done");
  // 4 MiB does not fit into a pipe's buffer, so the writer cannot finish before it meets the
  // closed end.
  options.input = std::string(4 << 20, 'x');
  RunResult result = mustRun(options);
  EXPECT_TRUE(result.success());
  EXPECT_EQ(result.out, "done");
}

TEST(Run, ChildStartsWithSigpipeAtItsDefault) {
  // We ignore SIGPIPE ourselves; an ignored disposition would survive exec, so the child must get it reset.
  ignoreSigpipe();
  // Reads the hexadecimal mask after "SigIgn:", whose length is the 7; stoull skips the blank
  // before the digits. A missing line gives all bits set, so the check on the child fails instead
  // of passing unnoticed.
  auto ignoredMask = [](const std::string& status) {
    auto at = status.find("SigIgn:");
    return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + 7), nullptr, 16);
  };
  std::ifstream self("/proc/self/status");
  std::string ours((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  // Signal n has bit n - 1 in the mask: with SIGPIPE as 13 that is bit 12, or 0x1000.
  const unsigned long long sigpipeBit = 1ull << (SIGPIPE - 1);
  // If we did not ignore the signal here, a clear bit in the child would prove nothing.
  ASSERT_NE(ignoredMask(ours) & sigpipeBit, 0u);

  // cat opens the file itself, so "self" names the child and not this test.
  RunResult result = mustRun(command("/bin/cat", {"/proc/self/status"}));
  EXPECT_EQ(ignoredMask(result.out) & sigpipeBit, 0u) << result.out;
}

TEST(Run, KeepsAtMostOutputLimitAndDrainsTheRest) {
  RunOptions options = shell("head -c 3000000 /dev/zero; head -c 500000 /dev/zero >&2");
  options.captureStderr = true;
  options.outputLimit = 1000;
  RunResult result = mustRun(options);
  // The child was never blocked on a full pipe: it wrote everything and ended normally.
  EXPECT_TRUE(result.success());
  // The limit counts for each stream by itself: 1000 of the 3000000 bytes on stdout are kept, and
  // 1000 of the 500000 on stderr.
  EXPECT_EQ(result.out, std::string(1000, '\0'));
  EXPECT_EQ(result.err, std::string(1000, '\0'));
}

TEST(Run, HonoursTheWorkingFolder) {
  // pwd prints the folder with symbolic links resolved, so the expected path has to be resolved as
  // well.
  std::string dir = std::filesystem::canonical(testing::scratchDir()).string();
  RunOptions options = command("/bin/pwd");
  options.process.cwd = dir;
  EXPECT_EQ(mustRun(options).out, dir + "\n");

  options.process.cwd = dir + "/no-such-folder";
  // A missing folder fails the start itself; it does not show as a child that ran and exited with
  // some code.
  EXPECT_FALSE(run(options).has_value());
}

TEST(Run, FailsToStartWhatCannotBeExecuted) {
  std::string plainFile = testing::scratchDir() + "/not-executable";
  // The unnamed stream is closed at the end of this statement, so the script is complete on disk
  // before its mode is changed. Its first line is valid, which leaves the missing execute
  // permission as the reason for the failure.
  std::ofstream(plainFile) << "#!/bin/sh\necho hi\n";
  ::chmod(plainFile.c_str(), 0644);
  // Four reasons to fail: no such file, a folder, a file without execute permission, and an empty
  // name. Each must come back as an error from run() and from Process::start() alike, not as a
  // child with an exit code.
  for (const std::string& program : {std::string("/nonexistent/program"), std::string("/tmp"), plainFile,
                                     std::string("")}) {
    SCOPED_TRACE(program);
    auto result = run(command(program));
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().text().empty());
    ProcessOptions options;
    options.program = program;
    EXPECT_FALSE(Process::start(options).has_value());
  }
}

TEST(Run, TimeoutKillsPromptlyAndReportsIt) {
  RunOptions options = command("/bin/sleep", {"30"});
  options.timeout = 300ms;
  auto begin = std::chrono::steady_clock::now();
  RunResult result = mustRun(options);
  auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_TRUE(result.timedOut);
  EXPECT_FALSE(result.canceled);
  EXPECT_EQ(result.status.signal, SIGKILL);
  EXPECT_FALSE(result.success());
  // The lower bound catches a child that is killed before its time is up.
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 300ms + 1s);  // killed at the deadline, not after the child's 30 s
}

TEST(Run, TimeoutIsNotStalledByAGrandchildHoldingThePipes) {
  // The shell's background child keeps stdout open after the shell is killed.
  RunOptions options = shell("sleep 5 & sleep 5; wait");
  options.timeout = 300ms;
  auto begin = std::chrono::steady_clock::now();
  RunResult result = mustRun(options);
  EXPECT_TRUE(result.timedOut);
  // Reading until the end of output would take about 5 s, as long as the background sleep holds
  // the pipe open.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 300ms + 1s);
}

TEST(Run, ContextDeadlineReportsTimedOut) {
  RunOptions options = command("/bin/sleep", {"30"});
  // The 60 s timeout from command() stays in place, so an end after about 300 ms comes from the
  // context. Its deadline is reported like a timeout and not as a cancellation.
  options.context = util::Context::background().withTimeout(300ms);
  auto begin = std::chrono::steady_clock::now();
  RunResult result = mustRun(options);
  EXPECT_TRUE(result.timedOut);
  EXPECT_FALSE(result.canceled);
  EXPECT_EQ(result.status.signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 300ms + 1s);
}

TEST(Run, ContextCancelReportsCanceled) {
  util::Context context = util::Context::background().withCancel();
  RunOptions options = command("/bin/sleep", {"30"});
  options.context = context;
  // The thread cancels its own copy of the context, and run() must notice this through the copy in
  // the options, so copies have to share their state.
  std::jthread canceler([context] {
    std::this_thread::sleep_for(200ms);
    context.cancel();
  });
  auto begin = std::chrono::steady_clock::now();
  RunResult result = mustRun(options);
  EXPECT_TRUE(result.canceled);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.status.signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 200ms + 1s);

  // A context that is already done does not start anything.
  RunOptions again = shell("printf started");
  again.context = context;
  RunResult before = mustRun(again);
  // Not starting at all is still a result with canceled set, not an error, so mustRun() accepts
  // it. The empty output shows that the script did not run.
  EXPECT_TRUE(before.canceled);
  EXPECT_EQ(before.out, "");
}

TEST(Run, LeaksNoDescriptors) {
  // Made before the first count, so that whatever descriptors it may hold belong to the baseline.
  util::Context context = util::Context::background().withCancel();
  std::size_t before = openFdCount();
  for (int i = 0; i < 50; ++i) {
    RunOptions options = shell("cat; echo err >&2");
    options.input = "x";
    options.captureStderr = true;
    options.context = context;
    // Runs 9, 19, 29, 39 and 49 get a limit of 1 ms. The child may end before or after it, so only
    // the descriptors are checked for these runs, not their results.
    const bool killPath = i % 10 == 9;
    if (killPath) options.timeout = 1ms;
    RunResult result = mustRun(options);
    if (!killPath) {
      ASSERT_TRUE(result.success());
      ASSERT_EQ(result.out, "x");
    }
  }
  // One descriptor lost in each run would show here as 50 more than before.
  EXPECT_EQ(openFdCount(), before);
}

TEST(Run, ThreadsStartChildrenAtTheSameTime) {
  // Starts from many threads meet in one forking thread; each gets its own child's answer or failure.
  std::atomic<int> right = 0;
  {
    // The threads are joined where this vector's block ends, so the total is read after the last
    // addition.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t, &right] {
        for (int i = 0; i < 10; ++i) {
          // The words differ across all threads, such as 304 for t = 3 and i = 4, so an answer
          // delivered to the wrong thread is noticed.
          const std::string word = std::to_string(t * 100 + i);
          // Rounds 4 and 9 of each thread must fail to start, and a failure counts as right. That
          // makes 16 failures and 64 echoes, 80 in all.
          if (i % 5 == 4) {
            right += run(command("/nonexistent/" + word)).has_value() ? 0 : 1;
          } else {
            auto result = run(command("/bin/echo", {word}));
            right += result && result->success() && result->out == word + "\n" ? 1 : 0;
          }
        }
      });
    }
  }
  EXPECT_EQ(right, 80);
}

TEST(Process, PipesAreNotInheritedByOtherChildren) {
  // If the second child inherited our end of the first child's stdin, cat would never see the end of input.
  ProcessOptions catOptions;
  catOptions.program = "/bin/cat";
  catOptions.stdinMode = Stdio::kPipe;
  auto cat = Process::start(catOptions);
  ASSERT_TRUE(cat.has_value());
  ProcessOptions sleepOptions;
  sleepOptions.program = "/bin/sleep";
  sleepOptions.args = {"30"};
  // The sleeper has to start while cat's stdin pipe is open, and it outlives the 10 s wait below.
  // An inherited write end would therefore make that wait run out.
  auto sleeper = Process::start(sleepOptions);
  ASSERT_TRUE(sleeper.has_value());

  ASSERT_TRUE(cat->writeStdin("ping").has_value());
  cat->closeStdin();
  // Waiting before reading works only because the four bytes fit into the pipe; with more output
  // than it holds, cat would block and not end.
  auto status = cat->waitFor(10s);
  ASSERT_TRUE(status.has_value()) << "cat did not see the end of its input";
  EXPECT_TRUE(status->success());
  std::string out(16, '\0');
  auto n = cat->readStdout(out.data(), out.size());
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(out.substr(0, *n), "ping");
}

TEST(Process, ReadsBothStreamsFromTwoThreads) {
  ProcessOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"};
  auto process = Process::start(options);
  ASSERT_TRUE(process.has_value());
  // An error ends the loop just as the end of the stream does, so a failed read shows as a total
  // that is too small.
  auto drain = [&](bool stderrStream) {
    std::size_t total = 0;
    char buffer[4096];
    for (;;) {
      auto n = stderrStream ? process->readStderr(buffer, sizeof buffer) : process->readStdout(buffer, sizeof buffer);
      if (!n || *n == 0) return total;
      total += *n;
    }
  };
  std::size_t errBytes = 0;
  // The shell holds stdout open until it exits, and it cannot exit before its 200000 bytes on
  // stderr are taken. Draining stdout to its end first, in a single thread, would stall once the
  // stderr pipe is full.
  std::thread errReader([&] { errBytes = drain(true); });
  std::size_t outBytes = drain(false);
  // errBytes is a plain variable, so it may be read only after the join.
  errReader.join();
  EXPECT_EQ(outBytes, 300000u);
  EXPECT_EQ(errBytes, 200000u);
  auto status = process->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
}

TEST(Process, WriteAfterTheChildEndedIsAnErrorNotACrash) {
  ProcessOptions options;
  options.program = "/bin/true";
  options.stdinMode = Stdio::kPipe;
  auto process = Process::start(options);
  ASSERT_TRUE(process.has_value());
  // Waiting first makes sure that the reader is gone; otherwise the text could still fit into the
  // pipe and the write would succeed.
  ASSERT_TRUE(process->wait().has_value());
  EXPECT_FALSE(process->writeStdin("nobody reads this").has_value());
  process->closeStdin();
  process->closeStdin();  // idempotent
  EXPECT_FALSE(process->writeStdin("x").has_value());
}

TEST(Process, ReadingAStreamThatIsNotPipedIsAnError) {
  ProcessOptions options;
  options.program = "/bin/true";
  options.stdoutMode = Stdio::kNull;
  options.stderrMode = Stdio::kNull;
  auto process = Process::start(options);
  ASSERT_TRUE(process.has_value());
  char buffer[8];
  // A stream without a pipe gives an error, which keeps it apart from the 0 bytes that mean the
  // end of a piped stream. The write below relies on stdin not being piped by default.
  EXPECT_FALSE(process->readStdout(buffer, sizeof buffer).has_value());
  EXPECT_FALSE(process->writeStdin("x").has_value());
}

TEST(Process, WaitForKillAndRunning) {
  ProcessOptions options;
  options.program = "/bin/sleep";
  options.args = {"30"};
  auto process = Process::start(options);
  ASSERT_TRUE(process.has_value());
  EXPECT_GT(process->pid(), 0);
  // An empty result means that the child is still running when the time is up.
  EXPECT_FALSE(process->waitFor(50ms).has_value());
  EXPECT_TRUE(process->running());
  process->kill();
  auto status = process->waitFor(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_EQ(status->code, -1);
  EXPECT_FALSE(process->running());
  process->kill();  // harmless once it has ended and been reaped
  // The system hands out an end status only once, so later waits must answer from the one kept in
  // the object.
  auto again = process->wait();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->signal, SIGKILL);
  EXPECT_TRUE(reaped(process->pid()));
}

TEST(Process, CloseOutputWakesABlockedReader) {
  ProcessOptions options;
  options.program = "/bin/sleep";
  options.args = {"30"};
  auto process = Process::start(options);
  ASSERT_TRUE(process.has_value());
  // Starts at 1 because 0 is the expected answer, so a read that stored nothing would be noticed.
  util::Result<std::size_t> got = 1;
  std::thread reader([&] {
    char buffer[64];
    got = process->readStdout(buffer, sizeof buffer);
  });
  std::this_thread::sleep_for(100ms);  // let the reader block
  process->closeOutput();
  reader.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 0u);
  char buffer[8];
  // closeOutput() covers both streams, and a read after it reports the end of the stream, not an
  // error.
  auto after = process->readStderr(buffer, sizeof buffer);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, 0u);
}

TEST(Process, DestructorKillsAndReapsARunningChild) {
  long pid = -1;
  auto begin = std::chrono::steady_clock::now();
  {
    ProcessOptions options;
    options.program = "/bin/sleep";
    options.args = {"30"};
    auto process = Process::start(options);
    ASSERT_TRUE(process.has_value());
    pid = process->pid();
    ASSERT_FALSE(reaped(pid));
    Process moved = std::move(*process);  // ownership moves with the object; the moved-from one is inert
  }
  // Killed, not waited for until the 30 s sleep ends by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  // Asked once, without polling: the destructor must have waited for the child before it returned.
  // `moved` is destroyed first, and the emptied `process` after it must leave the pid alone.
  EXPECT_TRUE(reaped(pid));
  int status = 0;
  EXPECT_EQ(::waitpid(static_cast<pid_t>(pid), &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Waits up to 10 s until `pid` has ended and been reaped (a zombie still exists for kill(pid, 0)).
bool awaitReaped(long pid) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The pid is checked before the clock, so a child that goes away during the last pause still
  // counts.
  while (!reaped(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(StartDetached, RunsWithoutBeingWaitedForAndLeavesNoZombie) {
  const std::string marker = testing::scratchDir() + "/detached-ran";
  ProcessOptions options;
  options.program = "/bin/sh";
  // "sh" becomes $0 and the marker path $1, so the shell does not parse the path, whatever
  // characters it holds.
  options.args = {"-c", "echo ran > \"$1\"", "sh", marker};
  auto pid = startDetached(options);
  ASSERT_TRUE(pid.has_value()) << pid.error().text();
  // Once the child is reaped the script has ended, so the marker can be read without a race.
  ASSERT_TRUE(awaitReaped(*pid)) << "state " << processState(*pid);
  std::ifstream in(marker);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "ran\n");
  int status = 0;
  EXPECT_EQ(::waitpid(static_cast<pid_t>(*pid), &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(StartDetached, ChildHasASessionOfItsOwnAndIsReapedWhenKilled) {
  ProcessOptions options;
  options.program = "/bin/sleep";
  options.args = {"30"};
  auto pid = startDetached(options);
  ASSERT_TRUE(pid.has_value()) << pid.error().text();
  const pid_t child = static_cast<pid_t>(*pid);
  // A session's id is the pid of the process that created it. It is asked for right after the
  // start, so the session must exist by the time startDetached() returns.
  EXPECT_EQ(::getsid(child), child);
  EXPECT_NE(::getsid(child), ::getsid(0));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(processState(*pid), 'S');  // still running: nothing waited for it or ended it
  // There is no Process object whose destructor would end a detached child, so the test does it
  // instead of leaving it asleep for the rest of its 30 s.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  EXPECT_TRUE(awaitReaped(*pid)) << "state " << processState(*pid);
}

TEST(StartDetached, FailsWhenTheProgramCannotStart) {
  struct Case {
    std::string program;
    std::optional<std::string> cwd;
  };
  const std::string scratch = testing::scratchDir();
  // In the last case the program exists and only the folder is missing, yet the error must still
  // name the program.
  for (const Case& c : {Case{"/nonexistent/program", std::nullopt}, Case{"/tmp", std::nullopt},
                        Case{"/bin/true", scratch + "/no-such-folder"}}) {
    SCOPED_TRACE(c.program + " in " + c.cwd.value_or("."));
    ProcessOptions options;
    options.program = c.program;
    options.cwd = c.cwd;
    auto pid = startDetached(options);
    ASSERT_FALSE(pid.has_value());
    EXPECT_NE(pid.error().text().find(c.program), std::string::npos) << pid.error().text();
  }
}

TEST(Process, ChildEndsWhenItsParentIsKilled) {
  // Has to be in place before the parent dies: an orphan passes to another process otherwise, and
  // its end status could not be collected here.
  testing::OrphanCatcher orphans;
  ASSERT_TRUE(orphans.catching());
  // A child started from a thread that ends meanwhile must live on as long as its parent does.
  for (bool fromThread : {false, true}) {
    SCOPED_TRACE(fromThread ? "started from a thread that has ended" : "started from the main thread");
    ProcessOptions options;
    options.program = MARROWLIGHT_PROCESS_PARENT;
    // The flag goes before the program, because the helper looks for it only in its first argument
    // and passes all that follows the program on to the child.
    if (fromThread) options.args.push_back("--from-thread");
    options.args.insert(options.args.end(), {"/bin/sleep", "60"});
    // The helper waits until its input ends, so our open end of this pipe keeps it alive until it
    // is killed.
    options.stdinMode = Stdio::kPipe;
    options.stderrMode = Stdio::kInherit;
    auto parent = Process::start(options);
    ASSERT_TRUE(parent.has_value()) << parent.error().text();
    std::string line;
    char buffer[64];
    // A read may return only part of the line, so pieces are joined until the newline shows that
    // the pid is complete.
    while (line.find('\n') == std::string::npos) {
      auto n = parent->readStdout(buffer, sizeof buffer);
      ASSERT_TRUE(n.has_value() && *n > 0) << "the parent ended without naming its child";
      line.append(buffer, *n);
    }
    const pid_t child = static_cast<pid_t>(std::stol(line));

    std::this_thread::sleep_for(200ms);  // time for a signal that should not come
    const char state = processState(child);
    // A child that has ended shows as 'Z' until it is reaped and as 0 afterwards, so both are
    // ruled out.
    EXPECT_TRUE(state != 0 && state != 'Z')
        << "the child ended while its parent lives (state " << state << ")";

    // SIGKILL leaves the helper no chance to run its destructors, so the child's end cannot come
    // from the Process object in there.
    parent->kill();
    ASSERT_TRUE(parent->wait().has_value());
    // The parent is reaped, so its child has been handed to us by now.
    auto status = testing::OrphanCatcher::awaitEnd(child, 10s);
    ASSERT_TRUE(status.has_value()) << "the child outlived its killed parent";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
  }
}

}  // namespace
}  // namespace marrowlight::platform
