#include <poll.h>
#include <signal.h>
#include <unistd.h>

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
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace marrowlight::platform
