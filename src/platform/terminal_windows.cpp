#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>

#include "platform/terminal.hpp"
#include "platform/windows/win32.hpp"

namespace marrowlight::platform {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t* interruptFlag = nullptr;

// Runs on a thread the system starts for the event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;  // closing, logoff: the default
  if (interruptFlag == nullptr) return FALSE;
  *interruptFlag = 1;
  return TRUE;
}

HANDLE input() {
  return ::GetStdHandle(STD_INPUT_HANDLE);
}

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return ::GetConsoleMode(handle, &mode) != 0;
}

// How often a wait looks again where Windows has nothing to block on (the console's line, a pipe's data).
constexpr milliseconds kPollSlice{20};

// Sleeps one slice, or less when `deadline` is nearer; false when the deadline has passed.
bool sleepSlice(std::optional<Clock::time_point> deadline) {
  auto slice = Clock::duration(kPollSlice);
  if (deadline) {
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    slice = std::min(slice, left);
  }
  std::this_thread::sleep_for(slice);
  return true;
}

std::optional<Clock::time_point> deadlineIn(int timeoutMs) {
  if (timeoutMs < 0) return std::nullopt;
  return Clock::now() + milliseconds(timeoutMs);
}

// Whether the console's input holds a whole line: a pressed Enter. The events stay where they are for the
// line editor of the read that follows.
bool consoleHasLine(HANDLE console) {
  INPUT_RECORD records[128];
  DWORD count = 0;
  if (!::PeekConsoleInputW(console, records, 128, &count)) return true;  // let the read report it
  return std::any_of(records, records + count, [](const INPUT_RECORD& record) {
    return record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
           record.Event.KeyEvent.wVirtualKeyCode == VK_RETURN;
  });
}

// Whether a pipe has data or its writer has gone (a read then gives the end).
bool pipeReady(HANDLE pipe) {
  DWORD available = 0;
  if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return true;
  return available > 0;
}

// Waits until `ready` holds or `timeoutMs` passes (-1: no limit).
template <typename Ready>
bool waitUntil(int timeoutMs, Ready ready) {
  const auto deadline = deadlineIn(timeoutMs);
  for (;;) {
    if (ready()) return true;
    if (!sleepSlice(deadline)) return false;
  }
}

// Appends the UTF-8 bytes of the UTF-16 code unit `unit`; a surrogate pair arrives as two key events, the
// high one held in `pendingHigh` until its partner comes.
void appendUtf8(wchar_t unit, wchar_t& pendingHigh, std::deque<char>& out) {
  char32_t code = unit;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    pendingHigh = unit;
    return;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    if (pendingHigh == 0) return;
    code = 0x10000 + ((static_cast<char32_t>(pendingHigh) - 0xD800) << 10) +
           (static_cast<char32_t>(unit) - 0xDC00);
  }
  pendingHigh = 0;
  auto push = [&out](char32_t byte) { out.push_back(static_cast<char>(byte)); };
  if (code < 0x80) {
    push(code);
  } else if (code < 0x800) {
    push(0xC0 | (code >> 6));
    push(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    push(0xE0 | (code >> 12));
    push(0x80 | ((code >> 6) & 0x3F));
    push(0x80 | (code & 0x3F));
  } else {
    push(0xF0 | (code >> 18));
    push(0x80 | ((code >> 12) & 0x3F));
    push(0x80 | ((code >> 6) & 0x3F));
    push(0x80 | (code & 0x3F));
  }
}

}  // namespace

bool inputIsTerminal() {
  return isConsole(input());
}

bool waitForInput(int timeoutMs) {
  const HANDLE handle = input();
  if (isConsole(handle)) return waitUntil(timeoutMs, [handle] { return consoleHasLine(handle); });
  if (::GetFileType(handle) == FILE_TYPE_PIPE)
    return waitUntil(timeoutMs, [handle] { return pipeReady(handle); });
  // A file or the null device never blocks a read.
  return true;
}

void catchInterrupt(volatile std::sig_atomic_t* flag) {
  interruptFlag = flag;
  // A process started in a group of its own begins with Ctrl-C ignored, and so do the children of one that
  // ignored it: take Ctrl-C back, then have it set the flag.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  // As a POSIX handler replaces an ignored SIGINT: children started from now on get Ctrl-C again.
  std::signal(SIGINT, SIG_DFL);
}

struct KeyInput::Saved {
  DWORD mode = 0;
  std::deque<char> pending;  // bytes of a key not handed out yet (an arrow's escape sequence, UTF-8)
  wchar_t pendingHigh = 0;
};

KeyInput::KeyInput() {
  DWORD mode = 0;
  if (!::GetConsoleMode(input(), &mode)) return;
  saved_ = new Saved;
  saved_->mode = mode;
  // Keys one by one and without echo; ENABLE_PROCESSED_INPUT stays, so Ctrl-C still reaches the handler.
  ::SetConsoleMode(
      input(), (mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) | ENABLE_PROCESSED_INPUT);
}

KeyInput::~KeyInput() {
  if (saved_ == nullptr) return;
  ::SetConsoleMode(input(), saved_->mode);
  delete saved_;
}

std::optional<char> KeyInput::read(int timeoutMs) {
  const HANDLE handle = input();
  if (saved_ == nullptr) {
    // Not a console: a byte of whatever standard input is.
    if (!waitForInput(timeoutMs)) return std::nullopt;
    char c = 0;
    DWORD got = 0;
    if (!::ReadFile(handle, &c, 1, &got, nullptr) || got == 0) return '\x04';
    return c;
  }
  const auto deadline = deadlineIn(timeoutMs);
  while (saved_->pending.empty()) {
    DWORD waitMs = INFINITE;
    if (deadline) {
      const auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      waitMs = static_cast<DWORD>(left);
    }
    if (::WaitForSingleObject(handle, waitMs) != WAIT_OBJECT_0) return std::nullopt;
    INPUT_RECORD record{};
    DWORD count = 0;
    if (!::ReadConsoleInputW(handle, &record, 1, &count)) return '\x04';
    if (count == 0 || record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    // The arrows have no character: they come as the terminal sequences a POSIX terminal sends.
    const char* arrow = nullptr;
    switch (key.wVirtualKeyCode) {
      case VK_UP:
        arrow = "\x1b[A";
        break;
      case VK_DOWN:
        arrow = "\x1b[B";
        break;
      case VK_RIGHT:
        arrow = "\x1b[C";
        break;
      case VK_LEFT:
        arrow = "\x1b[D";
        break;
      default:
        break;
    }
    for (WORD repeat = 0; repeat < std::max<WORD>(key.wRepeatCount, 1); ++repeat) {
      if (arrow != nullptr) {
        saved_->pending.insert(saved_->pending.end(), arrow, arrow + 3);
      } else if (key.uChar.UnicodeChar != 0) {
        appendUtf8(key.uChar.UnicodeChar, saved_->pendingHigh, saved_->pending);
      }
    }
  }
  const char c = saved_->pending.front();
  saved_->pending.pop_front();
  return c;
}

}  // namespace marrowlight::platform
