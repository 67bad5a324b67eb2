// Child processes: started from a program path and a list of separate arguments, never through a shell.
//
// Process owns one running child and its pipe ends. Destroying a Process that is still running kills it
// (SIGKILL / TerminateProcess) and reaps it, so no child outlives its owner and no zombie is left behind.
// A child also ends when this process dies without cleaning up (killed by SIGKILL, crashed): on Linux the
// kernel sends it SIGKILL then. That signal follows the thread that started the child, so every child is
// started from one thread that lasts as long as the process; which thread calls start does not matter.
// Elsewhere a child may outlive a killed parent (macOS has no such signal; Windows will put each child in a
// job object that kills it when the last handle closes).
// A child gets the standard streams the options ask for and no other descriptor of this process, no
// blocked signals, and the default action for SIGPIPE and for every signal this process handles.
// `run` is the one-shot form: start, feed standard input, capture output, wait with a deadline or context,
// kill on expiry.
// Thread safety: one thread may read stdout while another reads stderr, writes stdin, or calls kill(); wait
// calls must not race with each other.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system.hpp"  // ignoreSigpipe, which Process::start calls
#include "util/context.hpp"
#include "util/error.hpp"

namespace marrowlight::platform {

enum class Stdio {
  kInherit,  // the parent's stream
  kNull,     // the null device
  kPipe,     // a pipe the parent reads or writes through Process
};

struct ProcessOptions {
  std::string program;             // path of the executable; no search-path lookup is done here
  std::vector<std::string> args;   // arguments after the program name
  std::optional<std::string> cwd;  // working folder of the child; the parent's when absent
  Stdio stdinMode = Stdio::kNull;
  Stdio stdoutMode = Stdio::kPipe;
  Stdio stderrMode = Stdio::kPipe;
  // Start without a console window (Windows: hidden window + CREATE_NO_WINDOW). Nothing to do on POSIX.
  bool hideWindow = false;
};

struct ExitStatus {
  int code = -1;    // exit code when the child exited normally, else -1
  int signal = 0;   // the signal that ended it (POSIX), else 0
  bool success() const { return signal == 0 && code == 0; }
};

struct RunOptions;
struct RunResult;

class Process {
 public:
  static util::Result<Process> start(const ProcessOptions& options);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  long pid() const;

  // Writes all of `data` to the child's standard input (piped only).
  util::Status writeStdin(std::string_view data);
  // Closes the child's standard input so it sees the end of input. Idempotent. Not while writeStdin runs.
  void closeStdin();
  // Reads up to `size` bytes of the child's standard output / error (piped only). 0 means end of stream.
  util::Result<std::size_t> readStdout(char* buffer, std::size_t size);
  util::Result<std::size_t> readStderr(char* buffer, std::size_t size);
  // Closes the parent's ends of the output pipes (a reader blocked on them is woken).
  void closeOutput();

  // Ends the child at once. Idempotent; harmless after it exited.
  void kill();
  // Waits until the child ends and reaps it.
  util::Result<ExitStatus> wait();
  // Waits at most `timeout`; nullopt while it is still running.
  std::optional<ExitStatus> waitFor(util::Clock::duration timeout);
  bool running();

  struct Impl;

 private:
  friend util::Result<RunResult> run(const RunOptions& options);
  friend util::Result<long> startDetached(const ProcessOptions& options);
  // `detached`: in a session of its own and without the parent-death signal (see startDetached).
  static util::Result<Process> start(const ProcessOptions& options, bool detached);
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct RunOptions {
  ProcessOptions process;            // stdinMode/stdoutMode/stderrMode are set by run from the fields below
  std::optional<std::string> input;  // written to standard input, then closed; the null device when absent
  bool captureStdout = true;         // else discarded
  bool captureStderr = false;        // else discarded
  std::size_t outputLimit = 16 << 20;  // bytes kept per stream; the rest is read and dropped
  std::optional<util::Clock::duration> timeout;  // kill after this long
  util::Context context;             // kill when done
};

struct RunResult {
  ExitStatus status;
  bool timedOut = false;   // killed because the timeout or the context's deadline passed
  bool canceled = false;   // killed because the context was cancelled
  std::string out;
  std::string err;
  bool success() const { return !timedOut && !canceled && status.success(); }
};

// Runs a program to its end. Fails only when it cannot be started; a non-zero exit, a kill on timeout or on
// cancellation are reported in RunResult.
util::Result<RunResult> run(const RunOptions& options);

// Starts a program that runs on its own, for handing something to the desktop ("xdg-open <folder>"): nothing
// waits for it, it keeps running when this process ends (a session of its own, no parent-death signal), and
// its exit is reaped in the background so it leaves no zombie. Standard streams as the options say, except
// that kPipe means the null device. Fails when the program cannot be started (not found, not executable, a
// working folder it cannot enter), as Process::start does; its exit status is not reported. The result is the
// child's process id, for information: once it has ended the number may belong to another process.
util::Result<long> startDetached(const ProcessOptions& options);

}  // namespace marrowlight::platform
