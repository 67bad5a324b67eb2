/*
 * Runs a small HTTP/1.x server on threads, whose answers, including deliberately broken or slow
 * ones, come from a table of routes looked up by path. An acceptor thread starts one thread per
 * connection, and that thread answers requests in order until one of them calls for closing. A
 * request is logged before its answer is chosen, and the log entry is updated later with the body
 * bytes sent. One mutex guards the routes, the log, the counters, the open descriptors and the
 * stopping flag, and it is released before answers are sent. Stopping shuts the open sockets down
 * to wake blocked threads, then joins the acceptor before the connection threads.
 */
#include "support/test_origin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "support/loopback.hpp"
#include "util/strings.hpp"

namespace marrowlight::testing {

namespace {

using Ms = std::chrono::milliseconds;

// Scrambles a 64-bit number with wrapping unsigned arithmetic. Adding a constant, xoring with a
// right shift and multiplying by an odd number can all be undone, so two different inputs never
// give the same output.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint32_t crc32(std::string_view data) {
  // Built on the first call; the language makes this initialisation safe when several connection
  // threads arrive together.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320U ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xffffffffU;
  for (unsigned char b : data) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffU;
}

// Appends the low `bytes` bytes of `v`, least significant first: 0x1234 with 2 bytes gives 0x34,
// 0x12.
void putLe(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A valid gzip member whose deflate stream uses stored (uncompressed) blocks: enough for a client to have
// to decode it, without a compression library.
std::string gzipStored(std::string_view data) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::size_t pos = 0;
  // A stored block has a 16-bit length, so 70000 bytes become blocks of 65535 and 4465. The test
  // comes at the end so that empty data still gets one final block, without which the stream would
  // never end.
  do {
    std::size_t n = std::min<std::size_t>(data.size() - pos, 65535);
    bool last = pos + n == data.size();
    // The lowest bit marks the last block and the zero type bits mean "stored". The rest of the
    // byte is padding, since a stored block's length starts on a byte boundary.
    out.push_back(last ? 1 : 0);
    putLe(out, static_cast<std::uint32_t>(n), 2);
    // The format repeats the length with its bits inverted, and decoders reject a block where the
    // two disagree.
    putLe(out, static_cast<std::uint32_t>(~n & 0xffff), 2);
    out.append(data.substr(pos, n));
    pos += n;
  } while (pos < data.size());
  // The gzip trailer: checksum, then length, both of the uncompressed data.
  putLe(out, crc32(data), 4);
  putLe(out, static_cast<std::uint32_t>(data.size()), 4);
  return out;
}

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Accepts a string only when all of it is decimal digits and the value fits in 64 bits; "", "-5",
// "12x" and an overflowing number give nullopt.
std::optional<std::uint64_t> parseNumber(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// When `satisfiable` is false, `start` and `end` mean nothing and the answer is a 416.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  bool satisfiable = true;
};

// One range of "bytes=..."; nullopt when the header is not a single well-formed byte range.
std::optional<ByteRange> parseRange(std::string_view header, std::uint64_t size) {
  header = util::trimSpace(header);
  if (!util::startsWithIgnoreCase(header, "bytes=")) return std::nullopt;
  header.remove_prefix(6);
  auto dash = header.find('-');
  if (dash == header.npos || header.find(',') != header.npos) return std::nullopt;
  auto first = util::trimSpace(header.substr(0, dash));
  auto last = util::trimSpace(header.substr(dash + 1));
  ByteRange r;
  // The suffix form asks for the last n bytes: "bytes=-500" of 2000 gives 1500 to 1999. Asking for
  // more than there is gives the whole body, as the min keeps the subtraction from wrapping below
  // zero.
  if (first.empty()) {
    auto n = parseNumber(last);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return ByteRange{0, 0, false};
    r.start = size - std::min(*n, size);
    r.end = size - 1;
    return r;
  }
  auto a = parseNumber(first);
  if (!a) return std::nullopt;
  // Stands for an open end such as "bytes=100-"; it is cut to the last byte below, like an end
  // past the body.
  std::uint64_t b = UINT64_MAX;
  if (!last.empty()) {
    auto parsed = parseNumber(last);
    if (!parsed || *parsed < *a) return std::nullopt;
    b = *parsed;
  }
  // Checked before `size - 1` is computed, so an empty body cannot make that wrap around.
  if (*a >= size) return ByteRange{0, 0, false};
  r.start = *a;
  r.end = std::min(b, size - 1);
  return r;
}

// The part of the body a route answers a request with.
struct RangeAnswer {
  int status = 200;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::string contentRange{};  // the header line when a range is answered
  bool unsatisfiable = false;
};

// Decides the status and the slice of the body. Where ranges don't apply, or the header is
// malformed, the answer stays the whole body with the route's own status.
RangeAnswer answerRange(const Route& route, const util::HeaderSet& request, std::uint64_t size) {
  RangeAnswer out;
  out.status = route.status;
  out.length = size;
  if (!route.ranges || route.status != 200 || !request.has("Range")) return out;
  auto range = parseRange(request.get("Range"), size);
  if (!range) return out;
  if (!range->satisfiable) {
    out.unsatisfiable = true;
    return out;
  }
  // Ranges that start at or past this offset are answered with the whole body, as by a server
  // without range support.
  if (route.ignoreRangesFrom && range->start >= *route.ignoreRangesFrom) return out;
  // Moves both ends, so Content-Range truthfully names bytes other than those asked for. With a
  // shift of 10, a request for 100-199 is answered with 110-209. A range from byte 0 is left
  // alone, and the ends are held inside the body.
  if (range->start > 0 && route.rangeShift > 0) {
    range->start = std::min(range->start + route.rangeShift, size - 1);
    range->end = std::min(range->end + route.rangeShift, size - 1);
  }
  const std::uint64_t whole = range->end - range->start + 1;
  out.status = 206;
  out.start = range->start;
  // Shortens what is sent but not what Content-Range says: 0-99 short by 10 announces 100 bytes
  // there and has a length of 90. The min stops at zero instead of wrapping.
  out.length = whole - std::min(whole, route.rangeShortBy);
  out.contentRange = "Content-Range: bytes " + std::to_string(range->start) + "-" +
                     std::to_string(range->end) + "/" + std::to_string(size) + "\r\n";
  return out;
}

// Without a '?', find gives npos and substr then keeps the whole target.
std::string pathOf(std::string_view target) {
  auto q = target.find('?');
  return std::string(target.substr(0, q));
}

}  // namespace

// The byte is a pure function of its offset: eight neighbours share one mixed word, lowest byte
// first. Offset 10 is byte 2 of word 1.
char generatedByte(std::uint64_t offset) { return static_cast<char>(mix(offset >> 3) >> ((offset & 7) * 8)); }

// Gives the same bytes as generatedByte() but mixes once per word. The first word may be entered
// midway: from offset 10 it takes bytes 2 to 7 of word 1, then goes on with word 2 from byte 0.
std::string generatedBytes(std::uint64_t offset, std::size_t length) {
  std::string out(length, '\0');
  std::size_t i = 0;
  while (i < length) {
    std::uint64_t pos = offset + i;
    std::uint64_t word = mix(pos >> 3);
    for (unsigned k = pos & 7; k < 8 && i < length; ++k, ++i) out[i] = static_cast<char>(word >> (k * 8));
  }
  return out;
}

namespace {
struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
std::string hexDigest(const unsigned char* md, unsigned len) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}
}  // namespace

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hexDigest(md, len);
}

// Hashes the generated body in pieces of at most 1 MiB, so a huge size doesn't need that much
// memory.
std::string generatedSha256(std::uint64_t size) {
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  for (std::uint64_t off = 0; off < size;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - off, 1 << 20));
    std::string piece = generatedBytes(off, n);
    EVP_DigestUpdate(ctx.get(), piece.data(), piece.size());
    off += n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return hexDigest(md, len);
}

// Throws when the address is bad or listening fails. The thread is started last, so a throw never
// leaves one running, and clients can connect as soon as the constructor returns.
TestOrigin::TestOrigin(const std::string& bindAddress) : bindAddress_(bindAddress) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, bindAddress.c_str(), &addr.sin_addr) != 1) {
    throw std::runtime_error("test origin: not an IPv4 address: " + bindAddress);
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listenFd_ < 0) throw std::runtime_error("test origin: socket failed");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port was left at zero in `addr`, so the system picks a free one; getsockname() below reads
  // it back.
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 128) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listenFd_);
    throw std::runtime_error(std::string("test origin: cannot listen: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestOrigin::~TestOrigin() { stop(); }

// May be called again, as the destructor does after an explicit stop: once the acceptor has been
// joined, a further call returns early.
void TestOrigin::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !acceptor_.joinable()) return;
    stopping_ = true;
    // Wakes threads blocked in recv() or send(). The descriptors are not closed here, because
    // their connection threads still use them and close them.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    cv_.notify_all();
  }
  // Joined without the lock, which the acceptor needs in order to see the flag. Once it has ended,
  // no new connection thread can be added.
  if (acceptor_.joinable()) acceptor_.join();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but joined outside it, since a connection thread locks the same
    // mutex to forget its descriptor before it ends.
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
}

// Adds or replaces a route. Requests already being answered work on their own copy, so the change
// shows from the next lookup on.
void TestOrigin::route(const std::string& path, Route route) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(route);
}

std::string TestOrigin::url(std::string_view path) const { return urlWithHost(bindAddress_, path); }

// For reaching the server under another host name than the bound address. `path` is appended as it
// is, so it must begin with a slash.
std::string TestOrigin::urlWithHost(std::string_view host, std::string_view path) const {
  return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

std::vector<SeenRequest> TestOrigin::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<SeenRequest> TestOrigin::requestsFor(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<SeenRequest> out;
  for (const auto& r : requests_) {
    // Compared without the query, so "/a?x=1" counts as a request for "/a".
    if (pathOf(r.target) == path) out.push_back(r);
  }
  return out;
}

// Sequence numbers keep counting afterwards, so an answer still in progress finds no entry in
// recordSent() and can't mark a later request by mistake.
void TestOrigin::clearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

int TestOrigin::connectionsAccepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

int TestOrigin::connectionsOpen() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(openFds_.size());
}

// False when connections are still open after `timeout`. Connection threads signal the condition
// as they remove their descriptors.
bool TestOrigin::waitForNoOpenConnections(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return openFds_.empty(); });
}

// Waits for `d` and gives true, or gives false early when the server stops or the client leaves.
// It sleeps in slices of at most 20 ms, because a client's departure doesn't signal the condition
// variable.
bool TestOrigin::pause(int fd, std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  std::unique_lock lock(mu_);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    if (cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, Ms(20)),
                     [&] { return stopping_; })) {
      return false;
    }
    // A client that has gone away ends the wait too (its connection then closes).
    char probe;
    // Peeks without blocking, so a byte of a next request sent early stays in the socket for
    // serveOne().
    ssize_t n = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
  }
}

void TestOrigin::recordSent(std::uint64_t sequence, std::uint64_t bytes, bool complete) {
  std::lock_guard lock(mu_);
  // Searched from the newest entry, as the request being finished is usually near the end.
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
    if (it->sequence != sequence) continue;
    it->bodyBytesSent = bytes;
    it->bodyComplete = complete;
    return;
  }
}

void TestOrigin::acceptLoop() {
  for (;;) {
    pollfd p{listenFd_, POLLIN, 0};
    // The timeout makes the loop look at the stopping flag at least every 50 ms or so, even when
    // nobody connects.
    int ready = ::poll(&p, 1, 50);
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    if (ready <= 0) continue;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    // stop() may have run since the check above. It would then have missed this descriptor when
    // shutting down the open ones, and the new thread could block for good.
    if (stopping_) {
      ::close(fd);
      return;
    }
    int id = ++accepted_;
    openFds_.insert(fd);
    connections_.emplace_back([this, fd, id] { serveConnection(fd, id); });
  }
}

void TestOrigin::serveConnection(int fd, int id) {
  // Kept across requests: bytes read past the end of one request are the beginning of the next.
  std::string buffer;
  while (serveOne(fd, id, buffer)) {
  }
  {
    // Forget the descriptor before closing it, so that stop() never shuts down a reused number.
    std::lock_guard lock(mu_);
    openFds_.erase(fd);
    cv_.notify_all();
  }
  ::close(fd);
}

// Serves one request of a kept-alive connection; false when the connection is to be closed.
bool TestOrigin::serveOne(int fd, int id, std::string& buffer) {
  // Read the request head.
  std::size_t headEnd;
  // Searches before reading, since the buffer may already hold a whole head left over from the
  // previous read.
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > 64 * 1024) return false;
    char chunk[16 * 1024];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  std::string head = buffer.substr(0, headEnd);
  buffer.erase(0, headEnd + 4);

  SeenRequest req;
  req.connection = id;
  auto lines = util::split(head, '\n');
  if (lines.empty()) return false;
  {
    auto requestLine = util::trimSpace(lines[0]);
    auto parts = util::split(requestLine, ' ');
    if (parts.size() != 3) return false;
    req.method = std::string(parts[0]);
    req.target = std::string(parts[1]);
  }
  bool http10 = util::trimSpace(lines[0]).ends_with("HTTP/1.0");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto line = lines[i];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto colon = line.find(':');
    if (colon == line.npos) continue;
    req.headers.add(line.substr(0, colon), std::string(util::trimSpace(line.substr(colon + 1))));
    req.rawHeaders.emplace_back(line.substr(0, colon), util::trimSpace(line.substr(colon + 1)));
  }
  if (auto length = parseNumber(util::trimSpace(req.headers.get("Content-Length")))) {
    while (buffer.size() < *length) {
      char chunk[16 * 1024];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    // Removed from the buffer together with its length, so that the next request starts at the
    // front.
    req.body = buffer.substr(0, *length);
    buffer.erase(0, *length);
  }
  std::string connectionHeader = util::toLower(req.headers.get("Connection"));
  // HTTP/1.0 closes unless the client asks for keep-alive; later versions stay open unless it asks
  // to close.
  bool keepAlive = http10 ? connectionHeader == "keep-alive" : connectionHeader != "close";

  Route route;
  bool found = false;
  {
    std::lock_guard lock(mu_);
    // Logged before the route is acted on, so requests that get a 404 or no answer at all are seen
    // by tests too.
    req.sequence = ++received_;
    requests_.push_back(req);
    auto it = routes_.find(pathOf(req.target));
    if (it != routes_.end()) {
      // Copied so that a slow answer holds neither the lock nor a reference into a table that
      // route() may change.
      route = it->second;
      found = true;
    }
  }
  const bool headOnly = req.method == "HEAD";
  // Sends a complete short answer and records it. For HEAD, Content-Length still gives the body's
  // size while the body itself is left out.
  auto respond = [&](int status, std::string extra, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
    out += extra;
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    if (!headOnly) out.append(body);
    const bool sent = sendAll(fd, out);
    recordSent(req.sequence, sent && !headOnly ? body.size() : 0, sent);
    return sent && keepAlive;
  };
  if (!found) return respond(404, "Content-Type: text/plain\r\n", "not found\n");
  if (route.closeWithoutAnswer) return false;
  if (route.headerDelay.count() > 0 && !pause(fd, route.headerDelay)) return false;

  std::string extra;
  if (!route.contentType.empty()) extra += "Content-Type: " + route.contentType + "\r\n";
  for (const auto& [name, value] : route.headers) extra += name + ": " + value + "\r\n";
  if (!keepAlive) extra += "Connection: close\r\n";

  if (!route.redirectTo.empty()) {
    // A route that sets only a target keeps a status outside 3xx, such as 200, and is answered
    // with 302; a 307 stays 307.
    int status = route.status >= 300 && route.status < 400 ? route.status : 302;
    return respond(status, extra + "Location: " + route.redirectTo + "\r\n", route.body);
  }

  // The body to send: bytes [start, start + length) of the route's body (or of its gzip form).
  std::string encoded;
  bool generated = route.generatedSize.has_value();
  // A generated size takes precedence over the route's body, which is then not sent.
  std::uint64_t size = generated ? *route.generatedSize : route.body.size();
  const bool hasRange = req.headers.has("Range");
  if (route.ranges) extra += "Accept-Ranges: bytes\r\n";
  const RangeAnswer answer = answerRange(route, req.headers, size);
  if (answer.unsatisfiable) {
    return respond(416, extra + "Content-Range: bytes */" + std::to_string(size) + "\r\n", "");
  }
  const int status = answer.status;
  const std::uint64_t start = answer.start;
  std::uint64_t length = answer.length;
  extra += answer.contentRange;
  // A request with a Range header is never compressed, even if its range is ignored, so `start` is
  // zero whenever gzip is used.
  const bool useGzip = route.gzip && !generated && !hasRange &&
                       util::toLower(req.headers.get("Accept-Encoding")).find("gzip") != std::string::npos;
  if (useGzip) {
    encoded = gzipStored(route.body);
    length = encoded.size();
    extra += "Content-Encoding: gzip\r\n";
  }
  // `offset` counts from the start of the answer, not of the body; `start` is added where a range
  // may apply.
  auto piece = [&](std::uint64_t offset, std::size_t n) -> std::string {
    if (useGzip) return encoded.substr(offset, n);
    if (generated) return generatedBytes(start + offset, n);
    return route.body.substr(start + offset, n);
  };

  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n" + extra;
  out += route.chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  if (!sendAll(fd, out)) return false;
  if (headOnly) return keepAlive;

  // The headers have already announced the full length, so stopping at a smaller limit leaves the
  // client visibly short of data.
  std::uint64_t limit = length;
  if (route.truncateAfter) limit = std::min(limit, *route.truncateAfter);
  if (route.stallAfter) limit = std::min(limit, *route.stallAfter);
  // With a rate limit, a piece is about a twentieth of a second's worth, which keeps the flow
  // even: 100000 bytes/s gives 5000 bytes. The lower bound of 1 keeps very low rates moving.
  const std::size_t step =
      route.rateLimit > 0 ? static_cast<std::size_t>(std::clamp<std::uint64_t>(route.rateLimit / 20, 1, 16384)) : 65536;
  const auto began = std::chrono::steady_clock::now();
  for (std::uint64_t sent = 0; sent < limit;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(limit - sent, step));
    std::string data = piece(sent, n);
    if (route.chunked) {
      char sizeLine[32];
      auto [end, ec] = std::to_chars(sizeLine, sizeLine + sizeof sizeLine, n, 16);
      (void)ec;
      // A chunk is its size in hexadecimal, the data and a line end: 5000 bytes go out after
      // "1388".
      data = std::string(sizeLine, end) + "\r\n" + data + "\r\n";
    }
    if (!sendAll(fd, data)) {
      recordSent(req.sequence, sent, false);
      return false;
    }
    sent += n;
    if (route.rateLimit > 0) {
      // Reckoned from the beginning of the body rather than from the last piece, so small delays
      // don't add up. At 100000 bytes/s, 5000 bytes are due after 50 ms.
      auto due = began + std::chrono::microseconds(sent * 1000000 / route.rateLimit);
      auto now = std::chrono::steady_clock::now();
      // The cast drops fractions of a millisecond; the extra one keeps the sender from running
      // ahead of the rate.
      if (due > now && !pause(fd, std::chrono::duration_cast<Ms>(due - now) + Ms(1))) {
        recordSent(req.sequence, sent, false);
        return false;
      }
    }
  }
  // Recorded before any stall, so a test can read the count while the connection is still held
  // open.
  recordSent(req.sequence, limit, limit == length);
  if (route.stallAfter && *route.stallAfter < length) {
    // Hold the connection silently until the client leaves or the server stops.
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) return false;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        // Whatever the client sends meanwhile is read and dropped; otherwise poll() would report
        // it again at once and the loop would spin.
        char sink[4096];
        ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n <= 0) return false;
      }
    }
  }
  // Closing is what tells the client that the body was cut. In chunked form the final empty chunk
  // is left out as well.
  if (route.truncateAfter && *route.truncateAfter < length) return false;
  if (route.chunked && !sendAll(fd, "0\r\n\r\n")) return false;
  return keepAlive;
}

}  // namespace marrowlight::testing
