// marrowlight: the native messaging host when the browser starts it, the setup program otherwise.
#include <string>
#include <vector>

#include "host/host_loop.hpp"
#include "platform/stdio.hpp"
#include "platform/system.hpp"
#include "setup/setup_command.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args = marrowlight::platform::commandLineArguments(argc, argv);
  if (marrowlight::host::isNativeInvocation(args)) {
    auto in = marrowlight::platform::standardInput();
    auto out = marrowlight::platform::standardOutput();
    auto err = marrowlight::platform::standardError();
    marrowlight::host::runNativeHost(*in, *out, *err);
    return 0;
  }
  return marrowlight::setup::runSetupCommand(args);
}
