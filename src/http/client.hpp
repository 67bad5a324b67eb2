// Client: the process-wide HTTP/1.1 client (libcurl underneath), shared by device description, SOAP
// control, the media proxy's upstream relay and the download manager.
//
// What it does for every request:
//   - keeps connections alive and reuses them across requests and across threads (one connection pool);
//   - follows redirects (301, 302, 303, 307, 308; at most kMaxRedirects), itself rather than inside libcurl,
//     so that Cookie and Authorization are dropped as soon as a redirect leads to another host name; 301,
//     302 and 303 turn a method other than GET or HEAD into a GET without body, 307 and 308 keep both;
//   - takes proxy settings from the environment (http_proxy, https_proxy, all_proxy, no_proxy, as libcurl
//     reads them);
//   - asks for gzip (and decodes it) only when the request carries no Range header and no Accept-Encoding
//     of its own; a decoded response loses its Content-Encoding and Content-Length headers;
//   - verifies TLS certificates and host names; speaks HTTP/1.1 only (one connection per transfer, so
//     parallel ranged downloads really use parallel connections);
//   - stops within a few milliseconds when the context is cancelled or passes its deadline, even when the
//     server sends nothing;
//   - gives up a transfer that receives nothing for its stall timeout (Request::stallTimeout, else
//     Options::stallTimeout, 60 s by default) while it is ready to read: from the start of each hop (so a
//     server that accepts the request and never answers is caught too) and between any two bytes of the head
//     or body. A transfer paused because the caller has not taken its body yet is not stalled, and its clock
//     starts again when it resumes; a slow source that keeps sending is never cut off. (Request bodies are
//     sent from memory and meant to be small: sending one does not count as receiving.)
//
// Errors (the text names the method and URL the way Go's client does: Get "http://x/": <reason>):
//   - context cancelled / past its deadline: wraps ctx.err(), so is(kCanceled) / is(kDeadlineExceeded);
//   - Request::timeout, Request::headerTimeout or the connect timeout passed: is(kTimedOut);
//   - the stall timeout passed: is(kTimedOut), text `Get "http://x/": no data received for 60 s`;
//   - the server closed the connection before the announced end of the body: is(kUnexpectedEnd);
//   - too many redirects: "stopped after 10 redirects";
//   - an error returned by a StreamHandler callback is returned unchanged;
//   - anything else (refused, DNS, TLS, malformed URL or header): libcurl's description of the failure.
// A non-2xx status is not an error: the caller reads Response::status.
//
// Thread safety: every member function may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/stall.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/header_set.hpp"

namespace marrowlight::http {

inline constexpr int kMaxRedirects = 10;

struct Request {
  std::string method = "GET";  // GET, HEAD, POST, ... ("HEAD" asks for headers only)
  std::string url{};           // absolute http or https URL
  // Sent as given, each value on its own line (an empty value sends an empty header). Values holding CR or
  // LF are refused. The client adds Host, Accept (*/*), Content-Length and (without Range)
  // Accept-Encoding itself.
  util::HeaderSet headers{};
  std::string body{};  // sent when not empty (POST, PUT, ...)

  // The whole exchange (all redirect hops, headers and body) must end within this time.
  std::optional<util::Clock::duration> timeout{};
  // Each hop's response headers must arrive within this time after the hop starts.
  std::optional<util::Clock::duration> headerTimeout{};
  // Establishing a TCP (and TLS) connection.
  util::Clock::duration connectTimeout = std::chrono::seconds(30);
  // The longest silence while ready to read (see the top of this file); unset: Client::Options::stallTimeout.
  // Zero or less turns the limit off for this request.
  std::optional<util::Clock::duration> stallTimeout{};
  bool followRedirects = true;
  // Read at most this many body bytes. When the server has more, the rest is not read, the transfer ends
  // (its connection is closed) and Response::truncated is set. A body of exactly this size is not truncated.
  std::optional<std::uint64_t> maxBodyBytes{};
};

struct Response {
  int status = 0;
  util::HeaderSet headers;   // of the final response, after redirects
  std::string effectiveUrl;  // URL of the final response
  std::string body;          // filled by fetch(); empty for stream() and HEAD
  bool truncated = false;    // the body went past Request::maxBodyBytes and was cut there
  bool uncompressed = false;  // a gzip (or other) content coding was decoded by the client

  // The Content-Length header as a number, or -1 when absent, malformed or dropped by decoding.
  std::int64_t contentLength() const;
};

// Callbacks of stream(). Both run on the calling thread.
struct StreamHandler {
  // Called once with the final response (body empty) before any body byte. An error aborts the transfer and
  // is returned by stream(). May be empty.
  std::function<util::Status(const Response&)> onHeaders{};
  // Called with the body piece by piece, in order: a fast body in pieces of about Options::streamBufferBytes,
  // a slow one as it arrives (within a few milliseconds). It may block: the transfer waits meanwhile (no more
  // than a small, fixed amount is buffered), so a slow consumer slows the download rather than growing memory.
  // A blocking callback should watch the context itself. An error aborts the transfer and is returned by
  // stream(). May be empty (the body is then read and dropped).
  std::function<util::Status(std::string_view)> onData{};
};

class Client {
 public:
  struct Options {
    std::chrono::seconds idleTimeout{60};      // a connection idle longer than this is closed, not reused
    long maxIdleConnections = 64;              // size of the connection pool
    // Per stream(): body bytes buffered ahead of onData; also the size of libcurl's receive buffer of every
    // transfer (16 KiB to 512 KiB). Memory per running transfer is about twice this.
    std::size_t streamBufferBytes = 512 * 1024;
    // The stall limit of every request that sets none itself; zero or less: none.
    util::Clock::duration stallTimeout = kStallTimeout;
  };

  Client();
  explicit Client(Options options);
  // Transfers still running are aborted (their calls return an error) before the client goes.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and collects the whole body (up to Request::maxBodyBytes) into Response::body.
  util::Result<Response> fetch(const util::Context& ctx, const Request& request);
  // Sends `request` and hands the final headers, then the body, to `handler`. Returns the response (without
  // body) once the body has ended, or the first error.
  util::Result<Response> stream(const util::Context& ctx, const Request& request, const StreamHandler& handler);

  // The client of the whole process: created on first use, never destroyed.
  static Client& shared();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Client::shared().fetch / .stream.
util::Result<Response> fetch(const util::Context& ctx, const Request& request);
util::Result<Response> stream(const util::Context& ctx, const Request& request, const StreamHandler& handler);

}  // namespace marrowlight::http
