// HostClient: starts `marrowlight --native-host` as a child process and exchanges framed JSON with it.
#pragma once

#include <memory>
#include <string>

#include "platform/process.hpp"
#include "protocol/messages.hpp"

namespace marrowlight::cli {

class HostClient {
 public:
  // Starts the host executable at `hostPath`. Its standard error is passed through to ours.
  static util::Result<HostClient> start(const std::string& hostPath);

  // Sends one request body and waits for the answer's body. Fails when the host has ended, closed its output
  // or stopped reading its input: then nothing more can be exchanged.
  util::Result<std::string> exchange(const std::string& requestBody);
  long pid() const { return process_.pid(); }
  // False once the host has ended.
  bool running() { return process_.running(); }
  // Closes the host's input and waits for it to end.
  util::Result<platform::ExitStatus> finish();

 private:
  explicit HostClient(platform::Process process) : process_(std::move(process)) {}
  platform::Process process_;
};

// The host executable beside this one (marrowlight next to marrowlight-cli), or MARROWLIGHT_HOST when set.
util::Result<std::string> defaultHostPath();

}  // namespace marrowlight::cli
