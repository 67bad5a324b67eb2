/*
 * Runs the host as a child process and trades one framed request for one framed answer at a time
 * over its standard input and output. A client comes from start(), serves any number of exchange()
 * calls in turn, and ends with finish(). Two small adapters let the protocol code read and write
 * the child's pipes.
 */
#include "cli/host_client.hpp"

#include <filesystem>

#include "platform/files.hpp"
#include "platform/system.hpp"
#include "protocol/framer.hpp"

namespace marrowlight::cli {

namespace {
// Borrows the process and must not outlive it. exchange() builds the adapters anew on its stack
// because a HostClient can be moved, which would leave a stored reference pointing at the old
// object.
class ProcessOutput : public util::ByteReader {
 public:
  explicit ProcessOutput(platform::Process& p) : p_(p) {}
  util::Result<std::size_t> read(char* buffer, std::size_t size) override {
    return p_.readStdout(buffer, size);
  }

 private:
  platform::Process& p_;
};
class ProcessInput : public util::ByteWriter {
 public:
  explicit ProcessInput(platform::Process& p) : p_(p) {}
  util::Status write(std::string_view data) override { return p_.writeStdin(data); }

 private:
  platform::Process& p_;
};
}  // namespace

util::Result<HostClient> HostClient::start(const std::string& hostPath) {
  platform::ProcessOptions options;
  options.program = hostPath;
  options.args = {"--native-host"};
  options.stdinMode = platform::Stdio::kPipe;
  options.stdoutMode = platform::Stdio::kPipe;
  options.stderrMode = platform::Stdio::kInherit;
  auto process = platform::Process::start(options);
  if (!process) return util::fail(process.error());  // its text names the program
  return HostClient(std::move(*process));
}

util::Result<std::string> HostClient::exchange(const std::string& requestBody) {
  ProcessOutput out(process_);
  ProcessInput in(process_);
  auto p = protocol::Protocol::New(out, in);
  // A failed write returns at once: waiting for an answer to a request that did not go out whole
  // could block.
  if (auto s = in.write(protocol::encodeFrame(requestBody)); !s) {
    return util::fail(
        util::Error::wrap("the host no longer reads its input: " + s.error().text(), s.error()));
  }
  auto body = p.ReadFrame();
  if (!body) {
    // An end between frames and an end inside one mean the same to the caller, so both get one
    // message; other read errors keep their own text.
    if (body.error().is(util::ErrorKind::kEndOfInput) || body.error().is(util::ErrorKind::kUnexpectedEnd)) {
      return util::fail("the host ended (or closed its output) without answering");
    }
    return util::fail(body.error());
  }
  return body;
}

util::Result<platform::ExitStatus> HostClient::finish() {
  // Must come before the wait: a host still waiting for input would not end, and both sides would
  // wait on each other.
  process_.closeStdin();
  return process_.wait();
}

util::Result<std::string> defaultHostPath() {
  // A variable that is set but empty counts as not set.
  if (auto env = platform::environmentValue("MARROWLIGHT_HOST"); env && !env->empty()) return *env;
  auto self = platform::executablePath();
  if (!self) return util::fail(self.error());
  // The path is only put together here; whether a program exists there shows when start() runs it.
  return platform::utf8String(platform::utf8Path(*self).parent_path() /
                              platform::executableFileName("marrowlight"));
}

}  // namespace marrowlight::cli
