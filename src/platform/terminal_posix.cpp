/*
 * Serves the terminal calls on descriptor 0 with poll, termios and sigaction. KeyInput saves the
 * settings before changing them and puts them back on destruction. Its read waits through
 * waitForInput first, so a Ctrl-C during that wait comes back as no key.
 */
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/terminal.hpp"

namespace marrowlight::platform {

namespace {
volatile std::sig_atomic_t* interruptFlag = nullptr;
void onInterrupt(int) {
  if (interruptFlag != nullptr) *interruptFlag = 1;
}
}  // namespace

bool inputIsTerminal() { return ::isatty(0) != 0; }

bool waitForInput(int timeoutMs) {
  pollfd p{0, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) > 0;
}

void catchInterrupt(volatile std::sig_atomic_t* flag) {
  interruptFlag = flag;
  // Zeroed sa_flags leave out SA_RESTART, so Ctrl-C ends a blocked read with EINTR instead of
  // resuming it unseen.
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  ::sigaction(SIGINT, &sa, nullptr);
}

struct KeyInput::Saved {
  termios settings;
};

KeyInput::KeyInput() {
  termios current{};
  if (::isatty(0) == 0 || ::tcgetattr(0, &current) != 0) return;
  saved_ = new Saved{current};
  termios raw = current;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  // With VMIN 1 and VTIME 0 a read returns as soon as one byte is there.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(0, TCSANOW, &raw);
}

KeyInput::~KeyInput() {
  if (saved_ == nullptr) return;
  ::tcsetattr(0, TCSANOW, &saved_->settings);
  delete saved_;
}

std::optional<char> KeyInput::read(int timeoutMs) {
  if (!waitForInput(timeoutMs)) return std::nullopt;
  char c = 0;
  for (;;) {
    ssize_t n = ::read(0, &c, 1);
    if (n == 1) return c;
    if (n == 0) return '\x04';
    if (errno == EINTR) return std::nullopt;  // Ctrl-C: the caller looks at its flag
    return '\x04';
  }
}

}  // namespace marrowlight::platform
