/*
 * Recognises a launch by the browser and then serves its requests strictly one after another. Each
 * pass reads a request, runs it on the one NativeHost that lives for the whole loop, and writes
 * the answer under the same request ID. A failed action becomes an error answer and the loop goes
 * on.
 */
#include "host/host_loop.hpp"

#include "host/native_host.hpp"
#include "protocol/framer.hpp"

namespace marrowlight::host {

bool isNativeInvocation(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg == "--native-host" || arg.starts_with("chrome-extension://")) return true;
  }
  return false;
}

namespace {
void diagnose(util::ByteWriter& err, const util::Error& error) {
  (void)err.write("[Marrowlight] " + error.text() + "\n");
}
}  // namespace

void runNativeHost(util::ByteReader& in, util::ByteWriter& out, util::ByteWriter& err) {
  NativeHost host;  // its destructor shuts the services down on every way out
  auto protocol = protocol::Protocol::New(in, out);
  for (;;) {
    protocol::NativeRequest request;
    if (auto read = protocol.Read(request); !read) {
      const auto& e = read.error();
      // Input that ends, even unexpectedly, stops the loop without a diagnostic line.
      if (!e.is(util::ErrorKind::kEndOfInput) && !e.is(util::ErrorKind::kUnexpectedEnd)) diagnose(err, e);
      break;
    }
    // Copied first, because the request is moved into handle before the name is checked below.
    std::string action = request.Action;
    protocol::NativeResponse response;
    response.RequestID = request.RequestID;
    auto result = host.handle(std::move(request));
    if (result) {
      response.OK = true;
      response.Result = std::move(*result);
    } else {
      response.OK = false;
      response.Error = protocol::serializeError(result.error());
    }
    if (auto written = protocol.Write(response); !written) {
      diagnose(err, written.error());
      break;
    }
    // Tested after the write, so the answer goes out first; a failed uninstall keeps the host
    // serving.
    if (action == "uninstall" && result) break;
  }
  host.shutdown();
}

}  // namespace marrowlight::host
