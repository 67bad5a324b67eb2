// Child processes on Windows: CreateProcessW with a command line quoted by the rules the C runtime and
// CommandLineToArgvW read it back with; the child inherits its three standard handles and nothing else
// (an explicit handle list); it joins a job object that ends it when this process ends; and the parent's
// pipe ends are overlapped named pipes, so a blocked read can be woken and run() can feed and drain a child
// from one thread.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <csignal>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/process.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/error_text.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform/windows/wide.hpp"
#include "platform/windows/win32.hpp"

namespace marrowlight::platform {

using util::Clock;
using util::fail;
using util::Result;
using util::Status;
using windows::lastErrorText;
using windows::UniqueHandle;

namespace {

// The exit code a child ended by kill() reports.
constexpr UINT kKilledExitCode = 1;
constexpr DWORD kPipeBytes = 64 * 1024;

// ---- Pipes

struct PipeEnds {
  UniqueHandle parent;  // overlapped, for this process
  UniqueHandle child;   // synchronous, as programs expect their standard handles to be
};

// A named pipe in place of CreatePipe's anonymous one, whose ends cannot be overlapped. The name is unique
// (this process, a counter and random bits), the first instance is ours alone, and no remote client may
// connect. Neither end is inheritable yet.
Result<PipeEnds> makePipe(bool parentReads) {
  static std::atomic<unsigned long long> counter{0};
  auto random = randomBytes(8);
  if (!random) return fail("create pipe: " + random.error().text());
  unsigned long long bits = 0;
  for (char byte : *random) bits = (bits << 8) | static_cast<unsigned char>(byte);
  const std::wstring name = windows::widen(fmt::format("\\\\.\\pipe\\marrowlight-{}-{}-{:016x}",
                                                       ::GetCurrentProcessId(), counter.fetch_add(1), bits));
  PipeEnds ends;
  ends.parent.reset(
      ::CreateNamedPipeW(name.c_str(),
                         (parentReads ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
                             FILE_FLAG_FIRST_PIPE_INSTANCE,
                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                         kPipeBytes, kPipeBytes, 0, nullptr));
  if (!ends.parent) return fail("create pipe: " + lastErrorText());
  // The attribute right beside the data direction lets the child look at and set its pipe's state.
  const DWORD access =
      parentReads ? (GENERIC_WRITE | FILE_READ_ATTRIBUTES) : (GENERIC_READ | FILE_WRITE_ATTRIBUTES);
  ends.child.reset(
      ::CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!ends.child) return fail("create pipe: " + lastErrorText());
  return ends;
}

// ---- The job that ends the children with this process

// One job for every child, never closed: when this process ends, however it ends, the system closes the
// handle and kills what is still in the job. No child inherits the handle (it would keep the job alive).
HANDLE childJob() {
  static HANDLE job = [] {
    HANDLE created = ::CreateJobObjectW(nullptr, nullptr);
    if (created == nullptr) return created;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      ::CloseHandle(created);
      return HANDLE{nullptr};
    }
    return created;
  }();
  return job;
}

// The creation flag that takes a detached child out of the job this process runs in, where that job allows
// it: a browser may start this process in a job that ends with the browser. Zero where there is nothing to
// leave, or leaving is not allowed (asking would make the start fail) or happens anyway.
DWORD breakawayFlag() {
  BOOL inJob = FALSE;
  if (!::IsProcessInJob(::GetCurrentProcess(), nullptr, &inJob) || !inJob) return 0;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  if (!::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits, sizeof limits,
                                   nullptr)) {
    return 0;
  }
  const DWORD flags = limits.BasicLimitInformation.LimitFlags;
  if ((flags & JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK) != 0) return 0;
  return (flags & JOB_OBJECT_LIMIT_BREAKAWAY_OK) != 0 ? CREATE_BREAKAWAY_FROM_JOB : 0;
}

Result<HANDLE> openNullDevice(UniqueHandle& nullDevice) {
  if (nullDevice) return nullDevice.get();
  nullDevice.reset(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!nullDevice) return fail("open NUL: " + lastErrorText());
  return nullDevice.get();
}

// An inheritable copy of this process's standard handle `which`; empty when it has none (a program without
// a console started without them).
UniqueHandle inheritedStandardHandle(DWORD which) {
  const HANDLE own = ::GetStdHandle(which);
  if (!UniqueHandle::valid(own)) return UniqueHandle();
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return UniqueHandle();
  }
  return UniqueHandle(copy);
}

// Whether this process ignores Ctrl-C (signal(SIGINT, SIG_IGN)). A POSIX child keeps an ignored signal
// ignored, and a program may count on that (a client that starts its server while Ctrl-C is ignored, so that
// the server outlives a Ctrl-C in the terminal). The C runtime's setting does not reach a Windows child; a
// child started in a process group of its own starts with Ctrl-C ignored.
bool interruptIgnored() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  const auto previous = std::signal(SIGINT, SIG_IGN);
  if (previous != SIG_IGN && previous != SIG_ERR) std::signal(SIGINT, previous);
  return previous == SIG_IGN;
}

Status checkWorkingFolder(const std::string& cwd) {
  const DWORD attributes = ::GetFileAttributesW(windows::widen(cwd).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail("working folder " + cwd + ": " + lastErrorText());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail("working folder " + cwd + ": not a folder");
  return {};
}

// Milliseconds until `deadline` for a wait, rounded up so a wait never ends just before it.
DWORD waitTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return INFINITE;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
}

}  // namespace

struct Process::Impl {
  UniqueHandle process;
  DWORD pid = 0;
  bool detached = false;  // runs on its own: not ended with its Process

  std::mutex mu;  // guards everything below
  bool reaped = false;
  ExitStatus status;
  UniqueHandle stdinPipe;
  UniqueHandle stdoutPipe;
  UniqueHandle stderrPipe;
  // One event per stream for its overlapped calls: each stream has one caller at a time.
  UniqueHandle stdinEvent;
  UniqueHandle stdoutEvent;
  UniqueHandle stderrEvent;
  // closeOutput sets `wake` for good, which ends every read blocked on an output pipe. The pipes are closed
  // only once no reader is inside a read, so a handle value is never reused under one.
  UniqueHandle wake;
  bool outputClosed = false;
  int readers = 0;

  ~Impl() {
    if (!process || detached) return;
    std::lock_guard lock(mu);
    if (reaped) return;
    ::TerminateProcess(process.get(), kKilledExitCode);
    ::WaitForSingleObject(process.get(), INFINITE);
    reaped = true;
  }

  // REQUIRES: mutex held
  std::optional<ExitStatus> tryReapLocked() {
    if (reaped) return status;
    if (::WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    reaped = true;
    // An exit code above INT_MAX (an NTSTATUS such as 0xC0000005 after a crash) reads as a negative number.
    if (::GetExitCodeProcess(process.get(), &code)) status.code = static_cast<int>(code);
    return status;
  }

  std::optional<ExitStatus> tryReap() {
    std::lock_guard lock(mu);
    return tryReapLocked();
  }

  // Waits for the child to end, until `deadline` or until `interrupt` (if any) is signalled. Returns nullopt
  // when it gave up before the child ended.
  std::optional<ExitStatus> waitUntil(std::optional<Clock::time_point> deadline, HANDLE interrupt) {
    for (;;) {
      if (auto done = tryReap()) return done;
      if (deadline && Clock::now() >= *deadline) return std::nullopt;
      const std::array<HANDLE, 2> handles{process.get(), interrupt};
      const DWORD count = interrupt != nullptr ? 2 : 1;
      const DWORD r = ::WaitForMultipleObjects(count, handles.data(), FALSE, waitTimeout(deadline));
      if (r == WAIT_OBJECT_0 + 1) return tryReap();
      if (r == WAIT_FAILED) ::Sleep(5);  // out of resources: look again shortly
    }
  }

  Result<std::size_t> readOutput(UniqueHandle Impl::*stream, UniqueHandle Impl::*event, const char* name,
                                 char* buffer, std::size_t size) {
    HANDLE pipe;
    HANDLE done;
    {
      std::lock_guard lock(mu);
      if (outputClosed) return 0;
      pipe = (this->*stream).get();
      if (pipe == nullptr) return fail(std::string("read ") + name + ": not a pipe");
      done = (this->*event).get();
      ++readers;
    }
    Result<std::size_t> result = readWakeable(pipe, done, wake.get(), name, buffer, size);
    std::lock_guard lock(mu);
    --readers;
    if (outputClosed && readers == 0) closeOutputPipesLocked();
    return result;
  }

  static Result<std::size_t> readWakeable(HANDLE pipe, HANDLE done, HANDLE wakeEvent, const char* name,
                                          char* buffer, std::size_t size) {
    if (size == 0) return 0;
    OVERLAPPED overlapped{};
    overlapped.hEvent = done;
    ::ResetEvent(done);
    DWORD got = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::ReadFile(pipe, buffer, chunk, nullptr, &overlapped) && ::GetLastError() != ERROR_IO_PENDING) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE) return 0;  // every writer has gone: the end of the stream
      return fail(std::string("read ") + name + ": " + windows::systemErrorText(err));
    }
    const std::array<HANDLE, 2> handles{done, wakeEvent};
    if (::WaitForMultipleObjects(2, handles.data(), FALSE, INFINITE) != WAIT_OBJECT_0) {
      // closeOutput was called: the read is called off, and its end awaited, since it writes into `buffer`.
      ::CancelIoEx(pipe, &overlapped);
      ::GetOverlappedResult(pipe, &overlapped, &got, TRUE);
      return 0;
    }
    if (!::GetOverlappedResult(pipe, &overlapped, &got, FALSE)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE) return 0;
      return fail(std::string("read ") + name + ": " + windows::systemErrorText(err));
    }
    return static_cast<std::size_t>(got);
  }

  // REQUIRES: mutex held
  void closeOutputPipesLocked() {
    stdoutPipe.reset();
    stderrPipe.reset();
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

namespace {

// The child's side of its standard streams while it is being started.
struct ChildStreams {
  std::array<UniqueHandle, 3> ends;  // what goes to the child as its input, output and error (or nothing)
  UniqueHandle nullDevice;
};

UniqueHandle newEvent() {
  return UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

// Makes the child's streams as the options ask: pipes (parent's ends into impl), the null device, or copies
// of this process's own handles.
Status prepareStreams(const ProcessOptions& options, Process::Impl& impl, ChildStreams& streams) {
  const std::array<Stdio, 3> modes{options.stdinMode, options.stdoutMode, options.stderrMode};
  const std::array<DWORD, 3> standard{STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  const std::array<UniqueHandle*, 3> parentEnds{&impl.stdinPipe, &impl.stdoutPipe, &impl.stderrPipe};
  const std::array<UniqueHandle*, 3> events{&impl.stdinEvent, &impl.stdoutEvent, &impl.stderrEvent};
  for (std::size_t stream = 0; stream < 3; ++stream) {
    if (modes[stream] == Stdio::kInherit) {
      streams.ends[stream] = inheritedStandardHandle(standard[stream]);
    } else if (modes[stream] == Stdio::kNull) {
      auto device = openNullDevice(streams.nullDevice);
      if (!device) return fail(device.error());
    } else {
      auto pipe = makePipe(stream != 0);
      if (!pipe) return fail(pipe.error());
      *parentEnds[stream] = std::move(pipe->parent);
      streams.ends[stream] = std::move(pipe->child);
      *events[stream] = newEvent();
      if (!*events[stream]) return fail("create event: " + lastErrorText());
    }
  }
  if (impl.stdoutPipe || impl.stderrPipe) {
    impl.wake = newEvent();
    if (!impl.wake) return fail("create event: " + lastErrorText());
  }
  return {};
}

// The handle the child gets as stream `stream`.
HANDLE childHandle(const ChildStreams& streams, const ProcessOptions& options, std::size_t stream) {
  const std::array<Stdio, 3> modes{options.stdinMode, options.stdoutMode, options.stderrMode};
  return modes[stream] == Stdio::kNull ? streams.nullDevice.get() : streams.ends[stream].get();
}

// The attribute list that restricts inheritance to `handles`.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  ~HandleList() {
    if (initialized_) ::DeleteProcThreadAttributeList(list());
  }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;

  Status build() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.assign(size, 0);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) return fail(lastErrorText());
    initialized_ = true;
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return fail(lastErrorText());
    }
    return {};
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::vector<HANDLE> handles_;  // the list points into this vector: it must not change after build()
  std::vector<unsigned char> storage_;
  bool initialized_ = false;
};

}  // namespace

Result<Process> Process::start(const ProcessOptions& options) {
  return start(options, false);
}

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
  impl->detached = detached;
  ChildStreams streams;
  if (auto st = prepareStreams(options, *impl, streams); !st) return startError(st.error().text());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  std::vector<HANDLE> inherited;
  for (std::size_t stream = 0; stream < 3; ++stream) {
    const HANDLE handle = childHandle(streams, options, stream);
    (stream == 0   ? startup.StartupInfo.hStdInput
     : stream == 1 ? startup.StartupInfo.hStdOutput
                   : startup.StartupInfo.hStdError) = handle;
    // A handle may serve two streams (the null device); the list must name it once.
    if (handle != nullptr && std::find(inherited.begin(), inherited.end(), handle) == inherited.end()) {
      inherited.push_back(handle);
    }
  }
  // Only handles in the list go to the child, and they must be inheritable. They become so only now, and
  // stay this process's own copies that are closed right after the start.
  for (HANDLE handle : inherited) ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  HandleList list(inherited);
  if (!inherited.empty()) {
    if (auto st = list.build(); !st) return startError("handle list: " + st.error().text());
    startup.lpAttributeList = list.list();
  }

  DWORD flags = inherited.empty() ? 0 : EXTENDED_STARTUPINFO_PRESENT;
  if (options.hideWindow) {
    startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    flags |= CREATE_NO_WINDOW;
  }
  if (detached) {
    // A group of its own: a Ctrl-C in this console is not meant for it. A hidden one keeps the console
    // without a window that CREATE_NO_WINDOW gives it: without any console, each console program it starts
    // (a script's commands) would open a window of its own.
    flags |= CREATE_NEW_PROCESS_GROUP | breakawayFlag();
    if (!options.hideWindow) flags |= DETACHED_PROCESS;
  } else {
    // Suspended until it is in the job, so that nothing it starts escapes the job.
    flags |= CREATE_SUSPENDED;
    if (interruptIgnored()) flags |= CREATE_NEW_PROCESS_GROUP;
  }

  const std::wstring program = windows::widen(options.program);
  std::vector<std::wstring> args;
  for (const std::string& arg : options.args) args.push_back(windows::widen(arg));
  std::wstring line = windows::commandLine(program, args);
  const std::wstring cwd = options.cwd ? windows::widen(*options.cwd) : std::wstring();
  PROCESS_INFORMATION info{};
  // The program is named on its own, so it is started exactly as given: no search of the current folder,
  // the search path or an added ".exe".
  const BOOL created =
      ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE,
                       flags, nullptr, options.cwd ? cwd.c_str() : nullptr, &startup.StartupInfo, &info);
  const DWORD createError = ::GetLastError();
  for (UniqueHandle& end : streams.ends) end.reset();
  streams.nullDevice.reset();
  if (!created) return startError(windows::systemErrorText(createError));
  UniqueHandle thread(info.hThread);
  impl->process.reset(info.hProcess);
  impl->pid = info.dwProcessId;
  if (!detached) {
    // Where the job cannot be joined (a job of our own that allows no nesting, before Windows 8), the child
    // still runs; it just does not end with this process.
    if (HANDLE job = childJob(); job != nullptr) (void)::AssignProcessToJobObject(job, info.hProcess);
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      const std::string why = lastErrorText();
      ::TerminateProcess(info.hProcess, kKilledExitCode);
      return startError("resume: " + why);
    }
  }
  return Process(std::move(impl));
}

long Process::pid() const {
  return impl_ ? static_cast<long>(impl_->pid) : -1;
}

Status Process::writeStdin(std::string_view data) {
  HANDLE pipe;
  HANDLE done;
  {
    std::lock_guard lock(impl_->mu);
    pipe = impl_->stdinPipe.get();
    done = impl_->stdinEvent.get();
  }
  if (pipe == nullptr) return fail("write standard input: not a pipe or already closed");
  while (!data.empty()) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = done;
    ::ResetEvent(done);
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if ((!::WriteFile(pipe, data.data(), chunk, nullptr, &overlapped) &&
         ::GetLastError() != ERROR_IO_PENDING) ||
        !::GetOverlappedResult(pipe, &overlapped, &written, TRUE)) {
      return fail("write standard input: " + lastErrorText());
    }
    data.remove_prefix(written);
  }
  return {};
}

void Process::closeStdin() {
  std::lock_guard lock(impl_->mu);
  impl_->stdinPipe.reset();
}

Result<std::size_t> Process::readStdout(char* buffer, std::size_t size) {
  return impl_->readOutput(&Impl::stdoutPipe, &Impl::stdoutEvent, "standard output", buffer, size);
}

Result<std::size_t> Process::readStderr(char* buffer, std::size_t size) {
  return impl_->readOutput(&Impl::stderrPipe, &Impl::stderrEvent, "standard error", buffer, size);
}

void Process::closeOutput() {
  std::lock_guard lock(impl_->mu);
  if (impl_->outputClosed) return;
  impl_->outputClosed = true;
  if (impl_->wake) ::SetEvent(impl_->wake.get());
  if (impl_->readers == 0) impl_->closeOutputPipesLocked();
}

void Process::kill() {
  std::lock_guard lock(impl_->mu);
  // A process that has already ended refuses it (access denied): harmless.
  if (!impl_->reaped) ::TerminateProcess(impl_->process.get(), kKilledExitCode);
}

Result<ExitStatus> Process::wait() {
  if (auto status = impl_->waitUntil(std::nullopt, nullptr)) return *status;
  return fail("wait for process: gave up");  // not reached: waitUntil without limit returns a status
}

std::optional<ExitStatus> Process::waitFor(Clock::duration timeout) {
  return impl_->waitUntil(Clock::now() + timeout, nullptr);
}

bool Process::running() {
  return !impl_->tryReap().has_value();
}

namespace {

constexpr DWORD kReadChunk = 64 * 1024;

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

// One overlapped read or write at a time on one of the child's pipes, for run's pump.
struct PipeOperation {
  UniqueHandle* pipe = nullptr;  // the Impl's end; reset when the stream is done
  HANDLE event = nullptr;        // the Impl's event of that stream
  OVERLAPPED overlapped{};
  bool pending = false;
  std::string buffer;  // what a read reads into

  void attach(UniqueHandle& end, HANDLE endEvent, std::size_t bufferSize) {
    pipe = &end;
    event = endEvent;
    buffer.resize(bufferSize);
  }

  bool open() const { return pipe != nullptr && *pipe; }

  // Starts a read into `buffer`, or a write of `data`. A call that completes at once signals the event as
  // well, so completion is always picked up the same way. False when it failed at once (the pipe is done).
  bool begin(std::string_view data = {}) {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
    ::ResetEvent(event);
    const BOOL ok =
        data.empty()
            ? ::ReadFile(pipe->get(), buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &overlapped)
            : ::WriteFile(pipe->get(), data.data(),
                          static_cast<DWORD>(std::min<std::size_t>(data.size(), kPipeBytes)), nullptr,
                          &overlapped);
    pending = ok || ::GetLastError() == ERROR_IO_PENDING;
    if (!pending) pipe->reset();
    return pending;
  }

  bool finished() const { return pending && ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

  // Collects a finished call: the bytes it moved; nullopt when the pipe is done (broken, or failed).
  std::optional<DWORD> complete() {
    pending = false;
    DWORD moved = 0;
    if (!::GetOverlappedResult(pipe->get(), &overlapped, &moved, FALSE)) {
      pipe->reset();
      return std::nullopt;
    }
    return moved;
  }

  // Calls off a pending call and waits for its end (it uses `overlapped` and `buffer`), then closes the pipe.
  void cancel() {
    if (pending) {
      DWORD ignored = 0;
      ::CancelIoEx(pipe->get(), &overlapped);
      ::GetOverlappedResult(pipe->get(), &overlapped, &ignored, TRUE);
      pending = false;
    }
    if (pipe != nullptr) pipe->reset();
  }
};

// run's pump: one thread feeds the input and drains both outputs with overlapped calls, so neither a child
// that never reads its input nor one that fills a pipe can stall it.
class RunPump {
 public:
  RunPump(Process::Impl& impl, const RunOptions& options, RunResult& result, HANDLE stopEvent)
      : options_(options), result_(result), stopEvent_(stopEvent) {
    if (options.input) input_ = *options.input;
    in_.attach(impl.stdinPipe, impl.stdinEvent.get(), 0);
    out_.attach(impl.stdoutPipe, impl.stdoutEvent.get(), kReadChunk);
    err_.attach(impl.stderrPipe, impl.stderrEvent.get(), kReadChunk);
    if (in_.open() && input_.empty()) in_.pipe->reset();
  }
  ~RunPump() {
    for (PipeOperation* op : {&in_, &out_, &err_}) op->cancel();
  }
  RunPump(const RunPump&) = delete;
  RunPump& operator=(const RunPump&) = delete;

  // Runs until every pipe is closed (true), or until the deadline passes or the context stops (false, the
  // reason marked in the result).
  Result<bool> pump(std::optional<Clock::time_point> deadline, const std::stop_token& token) {
    for (;;) {
      if (in_.open() && !in_.pending) in_.begin(input_);
      for (PipeOperation* op : {&out_, &err_}) {
        if (op->open() && !op->pending) op->begin();
      }
      std::array<HANDLE, 4> handles{};
      DWORD count = 0;
      for (PipeOperation* op : {&in_, &out_, &err_}) {
        if (op->pending) handles[count++] = op->event;
      }
      if (count == 0) return true;
      if (stopEvent_ != nullptr) handles[count++] = stopEvent_;
      const DWORD r = ::WaitForMultipleObjects(count, handles.data(), FALSE, waitTimeout(deadline));
      if (r == WAIT_FAILED) return fail("wait for process output: " + lastErrorText());
      if (deadline && Clock::now() >= *deadline) {
        result_.timedOut = true;
        return false;
      }
      if ((stopEvent_ != nullptr && ::WaitForSingleObject(stopEvent_, 0) == WAIT_OBJECT_0) ||
          token.stop_requested()) {
        markStopped(result_, options_.context);
        return false;
      }
      collect();
    }
  }

  // Keeps what the child wrote before it ended. Bounded: a grandchild may still hold the pipe and write on.
  void drainRemaining() {
    in_.cancel();
    for (int round = 0; round < 16; ++round) {
      bool more = false;
      for (PipeOperation* op : {&out_, &err_}) {
        if (op->open() && !op->pending) op->begin();
      }
      more = collect();
      if (!more) break;
    }
  }

 private:
  // Takes in the calls that have finished; true when one of them moved data.
  bool collect() {
    bool moved = false;
    if (in_.finished()) {
      // A failed write (the child closed its input early) is the child's business, not a failure of the run.
      if (auto n = in_.complete()) {
        input_.remove_prefix(*n);
        moved = moved || *n > 0;
        if (input_.empty()) in_.pipe->reset();
      }
    }
    for (auto [op, to] : {std::pair{&out_, &result_.out}, std::pair{&err_, &result_.err}}) {
      if (!op->finished()) continue;
      if (auto n = op->complete()) {
        appendLimited(*to, op->buffer.data(), *n, options_.outputLimit);
        moved = moved || *n > 0;
      }
    }
    return moved;
  }

  const RunOptions& options_;
  RunResult& result_;
  HANDLE stopEvent_;
  std::string_view input_;
  PipeOperation in_;
  PipeOperation out_;
  PipeOperation err_;
};

// The stop callback: sets the event run's waits include.
struct SetStopEvent {
  HANDLE event;
  void operator()() const { ::SetEvent(event); }
};

}  // namespace

Result<RunResult> run(const RunOptions& options) {
  RunResult result;
  const util::Context& context = options.context;
  if (context.done()) {
    markStopped(result, context);
    return result;
  }
  // Declared before the callback so the callback is gone before the event closes.
  std::stop_token token = context.stopToken();
  UniqueHandle stopEvent;
  if (token.stop_possible()) {
    stopEvent = newEvent();
    if (!stopEvent) return fail("create event: " + lastErrorText());
  }
  std::optional<std::stop_callback<SetStopEvent>> stopCallback;
  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;

  auto started = Process::start(runProcessOptions(options));
  if (!started) return fail(started.error());
  Process& process = *started;
  if (token.stop_possible()) stopCallback.emplace(token, SetStopEvent{stopEvent.get()});

  RunPump pump(*process.impl_, options, result, stopEvent.get());
  auto finished = pump.pump(deadline, token);
  if (!finished) return fail(finished.error());
  if (*finished) {
    // Both outputs ended; the exit still answers to the timeout and the context.
    if (auto status = process.impl_->waitUntil(deadline, stopEvent.get())) {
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
  // Nothing to reap on Windows: the Process goes, its handles close, and the child runs on (a detached
  // Process is not killed by its destructor).
  auto started = Process::start(detached, true);
  if (!started) return fail(started.error());
  return started->pid();
}

}  // namespace marrowlight::platform
