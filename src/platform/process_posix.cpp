#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/error_text.hpp"
#include "platform/posix/unique_fd.hpp"
#include "platform/process.hpp"

#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace marrowlight::platform {

using util::Clock;
using util::Error;
using util::fail;
using util::Result;
using util::Status;

namespace {

using posix::Pipe;
using posix::UniqueFd;

// Moves a close-on-exec descriptor off 0..2: a dup2 onto a standard stream from the same number would be a
// no-op that leaves close-on-exec set, and the child would start with that stream closed.
Result<UniqueFd> aboveStdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(errnoText(errno));
  return UniqueFd(moved);
}

// A close-on-exec pipe, so that no other child started meanwhile inherits either end, with both ends above
// the standard streams.
Result<Pipe> makePipe() {
  auto pipe = posix::makePipe();
  if (!pipe) return fail(pipe.error());
  for (UniqueFd* end : {&pipe->read, &pipe->write}) {
    auto moved = aboveStdio(std::move(*end));
    if (!moved) return fail("create pipe: " + moved.error().text());
    *end = std::move(*moved);
  }
  return pipe;
}

ssize_t readRetry(int fd, char* buffer, std::size_t size) {
  ssize_t n;
  do n = ::read(fd, buffer, size);
  while (n < 0 && errno == EINTR);
  return n;
}

ssize_t writeRetry(int fd, const char* data, std::size_t size) {
  ssize_t n;
  do n = ::write(fd, data, size);
  while (n < 0 && errno == EINTR);
  return n;
}

int pollRetry(pollfd* fds, nfds_t count, int timeoutMs) {
  int r = ::poll(fds, count, timeoutMs);
  if (r < 0 && errno == EINTR) return 0;  // callers loop and recompute their timeout
  return r;
}

// Milliseconds until `deadline` for poll, rounded up so a poll never wakes just before it.
int pollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

ExitStatus decodeWaitStatus(int status) {
  ExitStatus result;
  if (WIFEXITED(status)) {
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// What went wrong in a child before its program ran, sent to the parent through the report pipe.
struct ChildFailure {
  enum Stage : int { kExec, kWorkingFolder, kStdio, kParentDeath } stage;
  int error;
};

// Everything a child needs between fork and exec, prepared before the fork: in between only
// async-signal-safe calls are allowed, since another thread may have held the allocator's lock at the fork.
struct ChildPlan {
  const char* program;
  char* const* argv;
  const char* cwd;           // nullptr: the parent's
  std::array<int, 3> stdio;  // the descriptor to place at 0, 1 and 2 (all above 2); -1 keeps the parent's
  int reportFd;              // close-on-exec, above 2: a ChildFailure goes here when the program cannot run
  pid_t parent;              // this process
  bool detached;             // a session of its own and no parent-death signal: it may outlive this process
  int fdLimit;               // descriptors below this are closed where the system cannot close a range
  sigset_t noSignals;
};

// Closes every descriptor from 3 up except `keep`.
void closeDescriptorsFrom3(int keep, int fdLimit) {
#ifdef __linux__
  // Linux 5.9 and later close a range in one call; older kernels answer ENOSYS.
  if ((keep == 3 || ::close_range(3, static_cast<unsigned>(keep) - 1, 0) == 0) &&
      ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) == 0) {
    return;
  }
#endif
  for (int fd = 3; fd < fdLimit; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// Handlers of this process mean nothing in a child: back to the defaults while all signals are still blocked
// (the spawner thread blocks them all). SIGPIPE goes back to its default even when ignored here.
void resetSignalHandlers() {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &current) != 0) continue;
    const bool handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                         (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (!handled && sig != SIGPIPE) continue;
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    ::sigaction(sig, &byDefault, nullptr);
  }
}

// The child's side of the fork: sets it up as the plan says and runs the program, or reports why not.
[[noreturn]] void runChild(const ChildPlan& plan) {
  auto failAt = [&plan](ChildFailure::Stage stage) {
    ChildFailure failure{stage, errno};
    (void)!::write(plan.reportFd, &failure, sizeof failure);
    ::_exit(127);
  };
  if (plan.detached) {
    // Out of this process's session and process group: a Ctrl-C in the terminal is not meant for it.
    ::setsid();
  } else {
#ifdef __linux__
    // The kernel kills the child when the thread that forked it ends, which the spawner thread does only
    // with this process, however that dies (SIGKILL included). A parent that died before this call took
    // effect has already handed the child to another process.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failAt(ChildFailure::kParentDeath);
    if (::getppid() != plan.parent) ::_exit(127);
#endif
  }
  resetSignalHandlers();
  for (int stream = 0; stream < 3; ++stream) {
    // dup2 clears close-on-exec on the new number only.
    if (plan.stdio[stream] >= 0 && ::dup2(plan.stdio[stream], stream) < 0) failAt(ChildFailure::kStdio);
  }
  // The child gets its three standard streams and nothing else: a descriptor that some library opened
  // without close-on-exec (a renderer's connection, a listening socket) must not stay open in a long-lived
  // FFmpeg, where it would keep a departed client's connection alive.
  closeDescriptorsFrom3(plan.reportFd, plan.fdLimit);
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) failAt(ChildFailure::kWorkingFolder);
  ::sigprocmask(SIG_SETMASK, &plan.noSignals, nullptr);
  ::execve(plan.program, plan.argv, environ);
  failAt(ChildFailure::kExec);
  ::_exit(127);  // not reached: failAt ends the child
}

// Forks every child from one thread that lives as long as this process. The parent-death signal follows the
// thread that forked, not the process: a child forked from a short-lived thread (a connection's, a
// request's) would be killed when that thread ends, although its Process lives on elsewhere. The thread
// blocks every signal, so no handler of this process runs in a child before the child resets it.
class Spawner {
 public:
  // Throws std::system_error when the thread cannot be started (a later call tries again).
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // never destroyed: children may be started until the very end
    return *spawner;
  }

  // Forks a child that runs `plan`; the child's pid, or -1 with errno set.
  pid_t fork(const ChildPlan& plan) {
    std::lock_guard turn(turnMu_);
    Job job{&plan};
    std::unique_lock lock(mu_);
    job_ = &job;
    cv_.notify_all();
    cv_.wait(lock, [&job] { return job.done; });
    errno = job.error;
    return job.pid;
  }

 private:
  struct Job {
    const ChildPlan* plan;
    pid_t pid = -1;
    int error = 0;
    bool done = false;
  };

  Spawner() {
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);  // the new thread starts with this mask
    try {
      std::thread(&Spawner::loop, this).detach();
    } catch (...) {
      ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
      throw;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return job_ != nullptr; });
      Job* job = std::exchange(job_, nullptr);
      lock.unlock();
      pid_t pid = ::fork();
      if (pid == 0) runChild(*job->plan);
      int error = pid < 0 ? errno : 0;
      lock.lock();
      job->pid = pid;
      job->error = error;
      job->done = true;
      cv_.notify_all();
    }
  }

  std::mutex turnMu_;  // one job at a time
  std::mutex mu_;      // guards job_ and the job it points to
  std::condition_variable cv_;
  Job* job_ = nullptr;
};

std::string childFailureText(const ChildFailure& failure, const ProcessOptions& options) {
  std::string why = errnoText(failure.error);
  switch (failure.stage) {
    case ChildFailure::kWorkingFolder:
      return "working folder " + options.cwd.value_or("") + ": " + why;
    case ChildFailure::kStdio:
      return "standard streams: " + why;
    case ChildFailure::kParentDeath:
      return "parent-death signal: " + why;
    case ChildFailure::kExec:
      break;
  }
  return why;
}

// Waits until the child has run its program (the report pipe ends without a word) or failed before that:
// a missing or non-executable program, a folder, a working folder it cannot enter.
std::optional<ChildFailure> awaitExec(int reportFd) {
  ChildFailure failure{};
  std::size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = readRetry(reportFd, reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof failure) return std::nullopt;
  return failure;
}

// How many descriptor numbers to close one by one where a range cannot be closed at once.
int descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 16;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

}  // namespace

struct Process::Impl {
  pid_t pid = -1;
  UniqueFd pidfd;  // readable once the child has ended (Linux); without it waits look again every few ms

  std::mutex mu;  // guards everything below
  bool reaped = false;
  ExitStatus status;
  UniqueFd stdinFd;
  UniqueFd stdoutFd;
  UniqueFd stderrFd;
  // closeOutput makes wakeRead readable for good, which ends every read blocked on an output pipe. The
  // output fds are closed only once no reader is inside poll/read, so a number is never reused under one.
  UniqueFd wakeRead;
  UniqueFd wakeWrite;
  bool outputClosed = false;
  int readers = 0;

  ~Impl() {
    if (pid <= 0) return;
    std::lock_guard lock(mu);
    if (reaped) return;
    ::kill(pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }

  // REQUIRES: mutex held
  std::optional<ExitStatus> tryReapLocked() {
    if (reaped) return status;
    int st = 0;
    pid_t r;
    do r = ::waitpid(pid, &st, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
    reaped = true;
    // r < 0 (ECHILD) means someone else reaped it (SIGCHLD set to SIG_IGN): it ended, status unknown.
    if (r == pid) status = decodeWaitStatus(st);
    return status;
  }

  std::optional<ExitStatus> tryReap() {
    std::lock_guard lock(mu);
    return tryReapLocked();
  }

  // Waits for the child to end, until `deadline` or until `interruptFd` (if >= 0) turns readable. Returns
  // nullopt when it gave up before the child ended.
  std::optional<ExitStatus> waitUntil(std::optional<Clock::time_point> deadline, int interruptFd) {
    for (;;) {
      if (auto done = tryReap()) return done;
      if (deadline && Clock::now() >= *deadline) return std::nullopt;
      if (!pidfd && !deadline && interruptFd < 0) {
        // Block without reaping, so that reaping stays under the mutex and kill() never meets a reused pid.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno != EINTR) {
          return tryReap();  // ECHILD: it is gone
        }
        continue;
      }
      std::array<pollfd, 2> fds{};
      nfds_t count = 0;
      int timeoutMs = pollTimeout(deadline);
      if (pidfd) {
        fds[count++] = {pidfd.get(), POLLIN, 0};
      } else {
        timeoutMs = timeoutMs < 0 ? 5 : std::min(timeoutMs, 5);
      }
      int interruptIndex = -1;
      if (interruptFd >= 0) {
        interruptIndex = static_cast<int>(count);
        fds[count++] = {interruptFd, POLLIN, 0};
      }
      if (pollRetry(fds.data(), count, timeoutMs) < 0) {
        // Out of resources for poll; fall back to looking again shortly.
        ::poll(nullptr, 0, 5);
        continue;
      }
      if (interruptIndex >= 0 && fds[interruptIndex].revents != 0) return tryReap();
    }
  }

  Result<std::size_t> readOutput(UniqueFd Impl::*stream, const char* name, char* buffer, std::size_t size) {
    int fd;
    int wake;
    {
      std::lock_guard lock(mu);
      if (outputClosed) return 0;
      fd = (this->*stream).get();
      if (fd < 0) return fail(std::string("read ") + name + ": not a pipe");
      wake = wakeRead.get();
      ++readers;
    }
    Result<std::size_t> result = readWakeable(fd, wake, name, buffer, size);
    std::lock_guard lock(mu);
    --readers;
    if (outputClosed && readers == 0) closeOutputFdsLocked();
    return result;
  }

  static Result<std::size_t> readWakeable(int fd, int wake, const char* name, char* buffer,
                                          std::size_t size) {
    if (size == 0) return 0;
    for (;;) {
      std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {wake, POLLIN, 0}}};
      int r = pollRetry(fds.data(), wake >= 0 ? 2 : 1, -1);
      if (r < 0) return fail(std::string("read ") + name + ": " + errnoText(errno));
      if (wake >= 0 && fds[1].revents != 0) return 0;  // closeOutput was called
      if (fds[0].revents == 0) continue;
      ssize_t n = readRetry(fd, buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(std::string("read ") + name + ": " + errnoText(errno));
    }
  }

  // REQUIRES: mutex held
  void closeOutputFdsLocked() {
    stdoutFd.reset();
    stderrFd.reset();
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

namespace {

// The parent's side of a child's standard streams while it is being started.
struct ChildStreams {
  std::array<UniqueFd, 3> childEnds;  // the child's pipe ends; the parent closes its copies once it has them
  UniqueFd nullDevice;
};

// Checked before the fork only for a clearer message; the child also reports a working folder it cannot enter.
Status checkWorkingFolder(const std::string& cwd) {
  struct stat st {};
  if (::stat(cwd.c_str(), &st) != 0) return fail("working folder " + cwd + ": " + errnoText(errno));
  if (!S_ISDIR(st.st_mode)) return fail("working folder " + cwd + ": not a folder");
  return {};
}

Result<int> openNullDevice(UniqueFd& nullDevice) {
  if (nullDevice) return nullDevice.get();
  int opened = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (opened < 0) return fail("open /dev/null: " + errnoText(errno));
  auto moved = aboveStdio(UniqueFd(opened));
  if (!moved) return fail("open /dev/null: " + moved.error().text());
  nullDevice = std::move(*moved);
  return nullDevice.get();
}

// Makes the pipe of standard stream `stream` (0 input, 1 output, 2 error): the parent's end goes to
// `parentEnd`, the child's to streams.childEnds. The child's descriptor.
Result<int> pipeStream(int stream, UniqueFd& parentEnd, ChildStreams& streams) {
  auto pipe = makePipe();
  if (!pipe) return fail(pipe.error());
  const bool input = stream == 0;
  parentEnd = std::move(input ? pipe->write : pipe->read);
  streams.childEnds[stream] = std::move(input ? pipe->read : pipe->write);
  return streams.childEnds[stream].get();
}

// Fills plan.stdio as the options ask, creating the pipes (parent's ends into impl) and the null device.
Status prepareStreams(const ProcessOptions& options, Process::Impl& impl, ChildStreams& streams,
                      ChildPlan& plan) {
  const std::array<Stdio, 3> modes{options.stdinMode, options.stdoutMode, options.stderrMode};
  const std::array<UniqueFd*, 3> parentEnds{&impl.stdinFd, &impl.stdoutFd, &impl.stderrFd};
  for (int stream = 0; stream < 3; ++stream) {
    plan.stdio[stream] = -1;
    if (modes[stream] == Stdio::kInherit) continue;
    auto fd = modes[stream] == Stdio::kNull ? openNullDevice(streams.nullDevice)
                                            : pipeStream(stream, *parentEnds[stream], streams);
    if (!fd) return fail(fd.error());
    plan.stdio[stream] = *fd;
  }
  if (impl.stdoutFd || impl.stderrFd) {
    auto wake = makePipe();
    if (!wake) return fail(wake.error());
    impl.wakeRead = std::move(wake->read);
    impl.wakeWrite = std::move(wake->write);
  }
  return {};
}


std::vector<char*> argumentVector(const ProcessOptions& options) {
  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const std::string& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Forks a child through the spawner thread; its pid.
Result<pid_t> forkChild(const ChildPlan& plan) {
  pid_t pid = -1;
  try {
    pid = Spawner::instance().fork(plan);
  } catch (const std::system_error& e) {
    return fail(std::string("start the spawner thread: ") + e.what());
  }
  if (pid < 0) return fail(errnoText(errno));
  return pid;
}

// A descriptor that turns readable when the child ends, or an empty one where the system has none.
UniqueFd openPidfd([[maybe_unused]] pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks extern "C". A pidfd is close-on-exec by design; old
  // kernels and some sandboxes refuse it, and waits then look again every few ms.
  long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd >= 0) return UniqueFd(static_cast<int>(pidfd));
#endif
  return UniqueFd();
}

}  // namespace

Result<Process> Process::start(const ProcessOptions& options) { return start(options, false); }

Result<Process> Process::start(const ProcessOptions& options, bool detached) {
  ignoreSigpipe();
  if (options.program.empty()) return fail("start process: no program given");
  auto startError = [&options](const std::string& why) {
    return fail("start " + options.program + ": " + why);
  };
  if (options.cwd) {
    if (auto st = checkWorkingFolder(*options.cwd); !st) return startError(st.error().text());
  }
  auto impl = std::make_unique<Impl>();
  ChildPlan plan{};
  ChildStreams streams;
  if (auto st = prepareStreams(options, *impl, streams, plan); !st) return startError(st.error().text());
  auto report = makePipe();
  if (!report) return fail(report.error());

  std::vector<char*> argv = argumentVector(options);
  plan.program = options.program.c_str();
  plan.argv = argv.data();
  plan.cwd = options.cwd ? options.cwd->c_str() : nullptr;
  plan.reportFd = report->write.get();
  plan.parent = ::getpid();
  plan.detached = detached;
  plan.fdLimit = descriptorLimit();
  sigemptyset(&plan.noSignals);

  auto pid = forkChild(plan);
  if (!pid) return startError(pid.error().text());
  impl->pid = *pid;
  // Our copies of the child's ends must go before the report is read: an open write end of the report
  // pipe would keep the read below from ever seeing its end.
  report->write.reset();
  for (UniqueFd& end : streams.childEnds) end.reset();
  streams.nullDevice.reset();

  if (auto failure = awaitExec(report->read.get())) {
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    impl->reaped = true;
    return startError(childFailureText(*failure, options));
  }
  impl->pidfd = openPidfd(*pid);
  return Process(std::move(impl));
}

long Process::pid() const {
  return impl_ ? static_cast<long>(impl_->pid) : -1;
}

Status Process::writeStdin(std::string_view data) {
  int fd;
  {
    std::lock_guard lock(impl_->mu);
    fd = impl_->stdinFd.get();
  }
  if (fd < 0) return fail("write standard input: not a pipe or already closed");
  while (!data.empty()) {
    ssize_t n = writeRetry(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd pfd{fd, POLLOUT, 0};
        pollRetry(&pfd, 1, -1);
        continue;
      }
      return fail("write standard input: " + errnoText(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void Process::closeStdin() {
  std::lock_guard lock(impl_->mu);
  impl_->stdinFd.reset();
}

Result<std::size_t> Process::readStdout(char* buffer, std::size_t size) {
  return impl_->readOutput(&Impl::stdoutFd, "standard output", buffer, size);
}

Result<std::size_t> Process::readStderr(char* buffer, std::size_t size) {
  return impl_->readOutput(&Impl::stderrFd, "standard error", buffer, size);
}

void Process::closeOutput() {
  std::lock_guard lock(impl_->mu);
  if (impl_->outputClosed) return;
  impl_->outputClosed = true;
  if (impl_->wakeWrite) {
    char byte = 1;
    (void)writeRetry(impl_->wakeWrite.get(), &byte, 1);
  }
  if (impl_->readers == 0) impl_->closeOutputFdsLocked();
}

void Process::kill() {
  std::lock_guard lock(impl_->mu);
  // Only while unreaped: the pid cannot have been reused before we reap it.
  if (!impl_->reaped) ::kill(impl_->pid, SIGKILL);
}

Result<ExitStatus> Process::wait() {
  if (auto status = impl_->waitUntil(std::nullopt, -1)) return *status;
  return fail("wait for process: gave up");  // not reached: waitUntil without limit returns a status
}

std::optional<ExitStatus> Process::waitFor(Clock::duration timeout) {
  return impl_->waitUntil(Clock::now() + timeout, -1);
}

bool Process::running() {
  return !impl_->tryReap().has_value();
}

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

void appendLimited(std::string& to, const char* data, std::size_t n, std::size_t limit) {
  if (to.size() >= limit) return;
  to.append(data, std::min(n, limit - to.size()));
}

// Marks why a run ended early from the state of its context.
void markStopped(RunResult& result, const util::Context& context) {
  Status why = context.err();
  if (!why && why.error().is(util::ErrorKind::kDeadlineExceeded)) {
    result.timedOut = true;
  } else {
    result.canceled = true;
  }
}

ProcessOptions runProcessOptions(const RunOptions& options) {
  ProcessOptions processOptions = options.process;
  processOptions.stdinMode = options.input ? Stdio::kPipe : Stdio::kNull;
  processOptions.stdoutMode = options.captureStdout ? Stdio::kPipe : Stdio::kNull;
  processOptions.stderrMode = options.captureStderr ? Stdio::kPipe : Stdio::kNull;
  return processOptions;
}

// A pipe whose read end turns readable once the context's stop token fires (cancel or deadline), to wake
// run's polls; two empty ends when the token can never fire.
Result<Pipe> stopPipe(const std::stop_token& token) {
  if (!token.stop_possible()) return Pipe{};
  auto pipe = makePipe();
  if (!pipe) return fail(pipe.error());
  (void)posix::setNonBlocking(pipe->write.get());
  return pipe;
}

// The stop callback: one byte into the stop pipe.
struct WakeByte {
  int fd;
  void operator()() const {
    char byte = 1;
    (void)writeRetry(fd, &byte, 1);
  }
};

// run's one poll loop. It owns the child's pipe ends exclusively, non-blocking, feeds the input and drains
// both outputs, so neither a child that never reads its input nor one that fills a pipe can stall it.
class RunPump {
 public:
  RunPump(Process::Impl& impl, const RunOptions& options, RunResult& result, int stopFd)
      : impl_(impl), options_(options), result_(result), stopFd_(stopFd), buffer_(kReadChunk, '\0') {
    if (options.input) input_ = *options.input;
    for (UniqueFd* fd : {&impl.stdinFd, &impl.stdoutFd, &impl.stderrFd}) {
      if (*fd) (void)posix::setNonBlocking(fd->get());
    }
    if (impl.stdinFd && input_.empty()) impl.stdinFd.reset();
  }

  // Runs until every pipe is closed (true), or until the deadline passes or the context stops (false, the
  // reason marked in the result).
  Result<bool> pump(std::optional<Clock::time_point> deadline, const std::stop_token& token) {
    while (impl_.stdinFd || impl_.stdoutFd || impl_.stderrFd) {
      std::array<pollfd, 4> fds{};
      nfds_t count = 0;
      auto add = [&](int fd, short events) {
        if (fd < 0) return -1;
        fds[count] = {fd, events, 0};
        return static_cast<int>(count++);
      };
      int inIdx = add(impl_.stdinFd.get(), POLLOUT);
      int outIdx = add(impl_.stdoutFd.get(), POLLIN);
      int errIdx = add(impl_.stderrFd.get(), POLLIN);
      int stopIdx = add(stopFd_, POLLIN);
      if (pollRetry(fds.data(), count, pollTimeout(deadline)) < 0) {
        return fail("wait for process output: " + errnoText(errno));
      }
      if (deadline && Clock::now() >= *deadline) {
        result_.timedOut = true;
        return false;
      }
      if ((stopIdx >= 0 && fds[stopIdx].revents != 0) || token.stop_requested()) {
        markStopped(result_, options_.context);
        return false;
      }
      if (inIdx >= 0 && fds[inIdx].revents != 0) writeInput();
      if (outIdx >= 0 && fds[outIdx].revents != 0) readInto(impl_.stdoutFd, result_.out);
      if (errIdx >= 0 && fds[errIdx].revents != 0) readInto(impl_.stderrFd, result_.err);
    }
    return true;
  }

  // Keeps what the child wrote before it ended. Bounded: a grandchild may still hold the pipe and write on.
  void drainRemaining() {
    impl_.stdinFd.reset();
    for (int round = 0; round < 16; ++round) {
      bool more = false;
      if (impl_.stdoutFd) more |= readInto(impl_.stdoutFd, result_.out);
      if (impl_.stderrFd) more |= readInto(impl_.stderrFd, result_.err);
      if (!more) break;
    }
  }

 private:
  void writeInput() {
    ssize_t n = writeRetry(impl_.stdinFd.get(), input_.data(), input_.size());
    if (n > 0) input_.remove_prefix(static_cast<std::size_t>(n));
    // EPIPE: the child stopped reading its input early; that is its business, not a failure of the run.
    if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || input_.empty()) impl_.stdinFd.reset();
  }

  // Reads what is there; true when something was read. Closes the pipe at its end or on an error.
  bool readInto(UniqueFd& fd, std::string& to) {
    ssize_t n = readRetry(fd.get(), buffer_.data(), buffer_.size());
    if (n > 0) {
      appendLimited(to, buffer_.data(), static_cast<std::size_t>(n), options_.outputLimit);
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      fd.reset();
    }
    return n > 0;
  }

  Process::Impl& impl_;
  const RunOptions& options_;
  RunResult& result_;
  int stopFd_;
  std::string_view input_;
  std::string buffer_;
};

}  // namespace

Result<RunResult> run(const RunOptions& options) {
  RunResult result;
  const util::Context& context = options.context;
  if (context.done()) {
    markStopped(result, context);
    return result;
  }
  // Declared before the callback so the callback is gone before the pipe closes.
  std::stop_token token = context.stopToken();
  auto stop = stopPipe(token);
  if (!stop) return fail(stop.error());
  std::optional<std::stop_callback<WakeByte>> stopCallback;
  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;

  auto started = Process::start(runProcessOptions(options));
  if (!started) return fail(started.error());
  Process& process = *started;
  if (token.stop_possible()) stopCallback.emplace(token, WakeByte{stop->write.get()});

  RunPump pump(*process.impl_, options, result, stop->read.get());
  auto finished = pump.pump(deadline, token);
  if (!finished) return fail(finished.error());
  if (*finished) {
    // Both outputs ended; the exit still answers to the timeout and the context.
    if (auto status = process.impl_->waitUntil(deadline, stop->read.get())) {
      result.status = *status;
      return result;
    }
    if (deadline && Clock::now() >= *deadline) {
      result.timedOut = true;
    } else {
      markStopped(result, context);
    }
  }
  process.kill();
  if (auto status = process.wait()) result.status = *status;
  pump.drainRemaining();
  return result;
}

Result<long> startDetached(const ProcessOptions& options) {
  ProcessOptions detached = options;
  for (Stdio* mode : {&detached.stdinMode, &detached.stdoutMode, &detached.stderrMode}) {
    if (*mode == Stdio::kPipe) *mode = Stdio::kNull;
  }
  auto started = Process::start(detached, true);
  if (!started) return fail(started.error());
  const long pid = started->pid();
  // A thread of its own waits for the child and reaps it. Waiting for one pid only, never for any child,
  // leaves the other Process objects' children to them.
  try {
    std::thread([process = std::move(*started)]() mutable { (void)process.wait(); }).detach();
  } catch (const std::system_error& e) {
    // The child went with the thread's state: Process's destructor killed and reaped it.
    return fail("start " + options.program + ": start the thread that reaps it: " + e.what());
  }
  return pid;
}

}  // namespace marrowlight::platform
