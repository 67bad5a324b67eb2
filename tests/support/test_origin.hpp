// TestOrigin: a real HTTP/1.1 server on 127.0.0.1 (a free port), run inside the test process, that stands in
// for the web servers Marrowlight fetches media, playlists and device documents from. It can bind another
// local IPv4 address instead, so that a renderer in another network namespace can fetch from it.
//
// Each registered path has a Route: what to answer and how to misbehave (ranges, redirects, gzip, delays, a
// rate limit, a body cut short, a connection closed without an answer, a body that stalls). Unregistered
// paths get 404. Connections are kept alive (HTTP/1.1) and served one thread each. Every request is logged
// with its connection number, so tests can check what a client sent and whether it reused a connection.
//
// The server starts in the constructor and stops in the destructor (or stop()), which closes every open
// connection and joins every thread; delays and stalls end early when it stops.
// Thread safety: every member function may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/header_set.hpp"

namespace marrowlight::testing {

struct Route {
  int status = 200;
  std::string contentType{};  // Content-Type when not empty
  std::string body{};       // the body, unless generatedSize is set
  // A deterministic body of this many bytes (see generatedBytes), produced while sending, never held whole.
  std::optional<std::uint64_t> generatedSize{};
  std::vector<std::pair<std::string, std::string>> headers{};  // extra response headers, sent as given
  // Honour single byte ranges ("bytes=a-b", "bytes=a-", "bytes=-n"): 206 with Content-Range, 416 with
  // "Content-Range: bytes */size" when unsatisfiable; also sends "Accept-Ranges: bytes". Off: Range is ignored.
  bool ranges = false;
  // gzip-encode the body when the request's Accept-Encoding names gzip and it has no Range header.
  bool gzip = false;
  // Answer with this Location (a path on this origin or any absolute URL). The status is `status` when that
  // is a 3xx code, else 302.
  std::string redirectTo{};
  // Send the body with "Transfer-Encoding: chunked" instead of a Content-Length.
  bool chunked = false;
  // Wait this long (after reading the request) before sending the response headers.
  std::chrono::milliseconds headerDelay{0};
  // At most this many body bytes per second on the connection; 0 = unlimited.
  std::uint64_t rateLimit = 0;
  // Send only this many body bytes (the headers still announce the whole body), then close the connection.
  std::optional<std::uint64_t> truncateAfter{};
  // Send this many body bytes, then send nothing more until the client leaves or the server stops.
  std::optional<std::uint64_t> stallAfter{};
  // Read the request, then close the connection without a byte of answer.
  bool closeWithoutAnswer = false;
  // With `ranges`: a range starting at or after this offset is answered 200 with the whole body, as by a
  // server that stops honouring Range part-way (a probe of "bytes=0-0" still gets its 206).
  std::optional<std::uint64_t> ignoreRangesFrom{};
  // With `ranges`: a range not starting at 0 is answered with the bytes this many further on, and a
  // Content-Range naming those (cut at the end of the body), as by a server that misreads Range.
  std::uint64_t rangeShift = 0;
  // With `ranges`: a 206 answer names the range asked for in its Content-Range but holds this many bytes
  // fewer, and its Content-Length says so (a complete answer that is too short).
  std::uint64_t rangeShortBy = 0;
};

struct SeenRequest {
  std::string method;
  std::string target;  // as sent: path and query
  util::HeaderSet headers;
  std::string body;
  int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...
  // The header lines as they arrived (names as written), in order.
  std::vector<std::pair<std::string, std::string>> rawHeaders;
  // Body bytes of the answer sent so far, and whether the whole announced body went out (false while it is
  // being sent, and when the client left early or the route cut it short).
  std::uint64_t bodyBytesSent = 0;
  bool bodyComplete = false;
  std::uint64_t sequence = 0;  // 1 for the first request the origin received, 2 for the next, ...
};

// Byte `offset` of a generated body (the same for every size).
char generatedByte(std::uint64_t offset);
// `length` bytes of a generated body from `offset`.
std::string generatedBytes(std::uint64_t offset, std::size_t length);
// Lower-case hex SHA-256 of `data`, and of the first `size` bytes of a generated body (computed piecewise).
std::string sha256Hex(std::string_view data);
std::string generatedSha256(std::uint64_t size);

class TestOrigin {
 public:
  TestOrigin() : TestOrigin("127.0.0.1") {}
  // Listens on `bindAddress`, a local IPv4 address in dotted form (throws when it cannot).
  explicit TestOrigin(const std::string& bindAddress);
  ~TestOrigin();
  TestOrigin(const TestOrigin&) = delete;
  TestOrigin& operator=(const TestOrigin&) = delete;

  // Registers (or replaces) the answer for `path` (matched without the query).
  void route(const std::string& path, Route route);

  int port() const { return port_; }
  // "http://<bind address>:<port><path>"; urlWithHost uses another host name for the same server ("localhost").
  std::string url(std::string_view path) const;
  std::string urlWithHost(std::string_view host, std::string_view path) const;

  std::vector<SeenRequest> requests() const;
  // The requests whose target (without query) is `path`.
  std::vector<SeenRequest> requestsFor(std::string_view path) const;
  void clearRequests();
  int connectionsAccepted() const;
  int connectionsOpen() const;
  // Blocks until no connection is open or `timeout` passes; returns whether none is open.
  bool waitForNoOpenConnections(std::chrono::milliseconds timeout) const;

  // Stops accepting, closes every connection and joins all threads. Idempotent.
  void stop();

 private:
  void acceptLoop();
  void serveConnection(int fd, int id);
  bool serveOne(int fd, int id, std::string& buffer);
  // Sleeps up to `d`; false when the server is stopping or the client on `fd` has closed its side.
  bool pause(int fd, std::chrono::milliseconds d);
  // Notes on the request numbered `sequence` how much of its answer's body went out.
  void recordSent(std::uint64_t sequence, std::uint64_t bytes, bool complete);

  int listenFd_ = -1;
  int port_ = 0;
  std::string bindAddress_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;                  // guarded by mu_
  std::map<std::string, Route> routes_;    // guarded by mu_
  std::vector<SeenRequest> requests_;      // guarded by mu_
  std::set<int> openFds_;                  // guarded by mu_
  int accepted_ = 0;                       // guarded by mu_
  std::uint64_t received_ = 0;             // guarded by mu_
  std::vector<std::thread> connections_;   // guarded by mu_
  std::thread acceptor_;
};

}  // namespace marrowlight::testing
