// HttpServer: the small HTTP/1.1 server under the media proxy. Beast lives behind this interface only.
//
// One I/O thread accepts connections and reads request heads for all of them; each request's handler then
// runs on a thread of its own (handlers block: they relay and stream), and the connection returns to the I/O
// thread for its next request (keep-alive). An idle connection costs its socket and nothing else.
// Limits: at most `maxConnections` connections are open (accepting pauses at the cap and resumes as they
// end; when the process runs out of descriptors it retries after a short pause rather than spinning); the
// request headers must arrive within `headerTimeout` once a request has begun and may not exceed
// `maxHeaderBytes` (431 and the connection closed); an idle keep-alive connection is closed after
// `idleTimeout`; a body the handler reads and a response it writes have no limit (streams last as long as the
// renderer plays). A body the handler leaves unread is skipped only as far as it has already arrived (at most
// 256 KiB): when more is still to come, the connection ends after the answer, so no client holds a handler
// thread by announcing a body and sending nothing. A connection that ends after a complete answer reads and
// drops what the client still sends for up to a second (4 MiB at most) before it closes, so the answer is
// not lost to a reset. Framing is strict: a Transfer-Encoding other than exactly "chunked", both
// Transfer-Encoding and Content-Length, an HTTP/1.1 request without exactly one Host, a header line folded
// onto the next (obsolete line folding), or a target that is not a valid origin-form URI ("/path?query",
// RFC 3986) get 400 and the connection closes; an HTTP/1.0 request with Transfer-Encoding is answered with
// "Connection: close" and the connection ends after it. Empty lines before a request line are ignored.
// Nothing a client sends, and no exception of a handler, ends the process: the connection ends instead. Every
// request carries a Context that is cancelled as soon as the client's connection goes away (seen at once, not
// at the next write) and when the server closes; a handler may cancel it too, which ends the connection.
// Response headers go out with canonical names. Thread safety: close() may be called from any thread; the
// handler runs on connection threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/context.hpp"
#include "util/error.hpp"
#include "util/header_set.hpp"

namespace marrowlight::proxy {

struct HttpRequest {
  std::string method;               // "GET", "HEAD", ...
  std::string target;               // the request target as sent ("/stream/abc?x=1")
  std::string path;                 // the target's path, percent-decoded
  std::string rawQuery;             // the text after "?", as sent
  int versionMinor = 1;             // HTTP/1.x
  util::HeaderSet headers;          // canonical names
  std::int64_t contentLength = -1;  // -1 when not given
  std::string remoteAddress;        // "ip:port" of the client
  std::string localAddress;         // "ip:port" the client connected to
  util::Context context;            // cancelled when the client goes away or the server closes

  // Reads up to `size` bytes of the request body; 0 at its end.
  std::function<util::Result<std::size_t>(char* buffer, std::size_t size)> readBody;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after writeHeader have no effect.
  virtual util::HeaderSet& headers() = 0;
  // Sends the status line and the headers. Without Content-Length the body is sent chunked (HTTP/1.1) or
  // ended by closing the connection (HTTP/1.0). A second call is ignored.
  virtual util::Status writeHeader(int status) = 0;
  // Sends body bytes, writing the header first (status 200) when not yet written. Fails once the client
  // is gone. For HEAD requests the bytes are counted but not sent.
  virtual util::Status write(std::string_view data) = 0;
  virtual bool headerWritten() const = 0;
  virtual int status() const = 0;
  virtual std::int64_t bytesWritten() const = 0;
  // For body bytes moved to the client by other means than write() (the relay's in-kernel forwarding):
  // the connection's socket once the header has gone out with a Content-Length and the request is not
  // HEAD, else -1. `countBody` records bytes so moved.
  virtual std::intptr_t rawBodySocket() { return -1; }
  virtual void countBody(std::int64_t) {}
};

using HttpHandler = std::function<void(HttpRequest& request, ResponseWriter& response)>;

struct HttpServerOptions {
  std::chrono::milliseconds headerTimeout{15000};
  std::chrono::milliseconds idleTimeout{65000};
  std::size_t maxHeaderBytes = 32 << 10;
  std::size_t maxConnections = 512;
};

class HttpServer {
 public:
  // Listens on IPv4 `address`:`port` (port 0: the system picks one) and starts serving with `handler`.
  static util::Result<std::unique_ptr<HttpServer>> listen(const std::string& address, int port,
                                                          HttpHandler handler,
                                                          HttpServerOptions options = {});
  virtual ~HttpServer() = default;
  // The port actually bound.
  virtual int port() const = 0;
  // Closes the listener and every open connection at once, cancels every request's context and waits until
  // all connection threads have ended. Idempotent; also run by the destructor.
  virtual void close() = 0;
  // Connections currently open, their sockets included (for tests and leak checks).
  virtual std::size_t openConnections() const = 0;
};

// Writes a complete short answer: status, "Content-Type: text/plain; charset=utf-8", the text and a newline.
void writeTextError(ResponseWriter& response, int status, const std::string& text);

}  // namespace marrowlight::proxy
