// A stand-in parent for the process tests: starts `program [args...]` through platform::Process, prints the
// child's pid on its standard output, then waits until its own input ends or it is killed. With
// --from-thread the child is started from a thread that has ended by the time the pid is printed.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/process.hpp"

using marrowlight::platform::Process;

int main(int argc, char** argv) {
  int first = 1;
  const bool fromThread = argc > 1 && std::string_view(argv[1]) == "--from-thread";
  if (fromThread) ++first;
  if (first >= argc) {
    std::fprintf(stderr, "usage: process_parent [--from-thread] program [args...]\n");
    return 2;
  }
  marrowlight::platform::ProcessOptions options;
  options.program = argv[first];
  options.args.assign(argv + first + 1, argv + argc);
  options.stdoutMode = marrowlight::platform::Stdio::kNull;
  options.stderrMode = marrowlight::platform::Stdio::kInherit;

  std::optional<marrowlight::util::Result<Process>> child;
  if (fromThread) {
    std::thread([&] { child = Process::start(options); }).join();
  } else {
    child = Process::start(options);
  }
  if (!*child) {
    std::fprintf(stderr, "process_parent: %s\n", (*child).error().text().c_str());
    return 1;
  }
  std::printf("%ld\n", (*child)->pid());
  std::fflush(stdout);
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  return 0;
}
