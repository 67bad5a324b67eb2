// The terminal side of the command-line client: standard input readiness and Ctrl-C.
#pragma once

#include <csignal>

namespace marrowlight::platform {

// True when standard input is an interactive terminal.
bool inputIsTerminal();
// Waits up to `timeoutMs` for standard input to have a line or its end; true when it has.
bool waitForInput(int timeoutMs);
// Makes Ctrl-C (SIGINT) set the flag instead of ending the process.
void catchInterrupt(volatile std::sig_atomic_t* flag);

}  // namespace marrowlight::platform
