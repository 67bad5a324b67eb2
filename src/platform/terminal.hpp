// The terminal side of the command-line client and the installer: standard input readiness, single keys,
// and Ctrl-C.
#pragma once

#include <csignal>
#include <optional>

namespace marrowlight::platform {

// True when standard input is an interactive terminal.
bool inputIsTerminal();
// Waits up to `timeoutMs` for standard input to have a line or its end; true when it has.
bool waitForInput(int timeoutMs);
// Makes Ctrl-C (SIGINT) set the flag instead of ending the process.
void catchInterrupt(volatile std::sig_atomic_t* flag);

// While it lives, the terminal on standard input hands over each key as it is pressed, without echo (POSIX:
// non-canonical mode); the settings before are restored when it goes. Ctrl-C still raises SIGINT. Does nothing
// when standard input is not a terminal.
class KeyInput {
 public:
  KeyInput();
  ~KeyInput();
  KeyInput(const KeyInput&) = delete;
  KeyInput& operator=(const KeyInput&) = delete;

  // Waits up to `timeoutMs` for a key: its byte; std::nullopt when none came; '\x04' at the end of input.
  // An escape sequence (an arrow key: ESC [ A) arrives as its bytes one by one.
  std::optional<char> read(int timeoutMs);

 private:
  struct Saved;
  Saved* saved_ = nullptr;
};

}  // namespace marrowlight::platform
