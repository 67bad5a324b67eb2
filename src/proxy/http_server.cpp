#include "proxy/http_server.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <locale>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "platform/peer_watch.hpp"
#include "util/guarded.hpp"
#include "util/strings.hpp"

namespace marrowlight::proxy {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using util::Status;

void writeTextError(ResponseWriter& response, int status, const std::string& text) {
  response.headers().set("Content-Type", "text/plain; charset=utf-8");
  response.headers().set("X-Content-Type-Options", "nosniff");
  response.headers().set("Content-Length", std::to_string(text.size() + 1));
  (void)response.writeHeader(status);
  (void)response.write(text + "\n");
}

namespace {

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the Date header's form, in English whatever the locale.
std::string httpDate(std::chrono::system_clock::time_point when) {
  return fmt::format(std::locale::classic(), "{:%a, %d %b %Y %H:%M:%S GMT}",
                     fmt::gmtime(std::chrono::system_clock::to_time_t(when)));
}

// A Content-Length value: decimal digits and nothing else; -1 for anything else.
std::int64_t parseLength(std::string_view text) {
  std::int64_t value = -1;
  if (text.empty() || text.front() < '0' || text.front() > '9') return -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return -1;
  return value;
}

// The request target's path, decoded, and its query as sent (util::queryValue reads it).
struct Target {
  std::string path;
  std::string rawQuery;
};

// Characters that URIs allow only escaped but that players and renderers send raw ("|", "[", "{", "^", bytes
// above 0x7F, ...): read as if they had been escaped, as lenient servers do.
std::string escapeStrayCharacters(std::string_view text) {
  static constexpr std::string_view kStray = "[]{}|^\\\"<>`";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || kStray.find(c) != std::string_view::npos) {
      out += fmt::format("%{:02X}", byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Reads the target of a request: origin form ("/path?query"), or absolute form ("http://host/path?query",
// which servers must accept; its host is not used). Nullopt for any other form and for text that is not a
// URI even with stray characters escaped (a broken "%" escape, a fragment, a space).
std::optional<Target> parseTarget(std::string_view text) {
  const std::string escaped = escapeStrayCharacters(text);
  Target target;
  if (auto origin = boost::urls::parse_origin_form(escaped)) {
    target.path = origin->path();
    target.rawQuery = std::string(origin->encoded_query());
    return target;
  }
  auto absolute = boost::urls::parse_absolute_uri(escaped);
  if (!absolute || !absolute->has_authority()) return std::nullopt;
  target.path = absolute->path().empty() ? "/" : absolute->path();
  target.rawQuery = std::string(absolute->encoded_query());
  return target;
}

class Connection;

class Writer : public ResponseWriter {
 public:
  // `mustClose`: the connection ends after this answer whatever the request asked for.
  Writer(tcp::socket& socket, const HttpRequest& request, bool mustClose)
      : socket_(socket), request_(request), head_(request.method == "HEAD"), mustClose_(mustClose) {}

  util::HeaderSet& headers() override { return headers_; }
  bool headerWritten() const override { return headerWritten_; }
  int status() const override { return status_; }
  std::int64_t bytesWritten() const override { return bodyBytes_; }

  Status writeHeader(int status) override {
    if (headerWritten_) return {};
    headerWritten_ = true;
    status_ = status >= 100 && status <= 999 ? status : 500;
    frameBody();
    if (closeAfter_ || wantsClose()) headers_.set("Connection", "close");
    if (!headers_.has("Date")) headers_.set("Date", httpDate(std::chrono::system_clock::now()));
    return sendHead();
  }

  Status write(std::string_view data) override {
    if (!headerWritten_) {
      if (auto s = writeHeader(200); !s) return s;
    }
    if (broken_) return util::fail("write: connection closed");
    if (data.empty()) return {};
    bodyBytes_ += static_cast<std::int64_t>(data.size());
    if (head_ || status_ == 204 || status_ == 304) return {};
    if (declaredLength_ >= 0 && bodyBytes_ > declaredLength_) {
      std::int64_t allowed = declaredLength_ - (bodyBytes_ - static_cast<std::int64_t>(data.size()));
      if (allowed > 0) (void)send(data.substr(0, static_cast<std::size_t>(allowed)));
      return util::fail("http: wrote more than the declared Content-Length");
    }
    if (chunked_) return sendBuffers(http::make_chunk(net::const_buffer(data.data(), data.size())));
    return send(data);
  }

  std::intptr_t rawBodySocket() override {
    if (!headerWritten_ || broken_ || head_ || chunked_ || declaredLength_ < 0) return -1;
    return socket_.native_handle();
  }
  void countBody(std::int64_t n) override { bodyBytes_ += n; }

  // Completes the response after the handler returned. True when the connection may serve another request.
  bool finish() {
    if (!headerWritten_) {
      if (headers_.get("Content-Length").empty() && !head_) headers_.set("Content-Length", "0");
      if (!writeHeader(200)) return false;
    }
    if (broken_) return false;
    if (chunked_ && !head_) {
      if (!sendBuffers(http::make_chunk_last())) return false;
    }
    if (!head_ && declaredLength_ >= 0 && bodyBytes_ < declaredLength_) return false;  // truncated body
    complete_ = true;
    return !closeAfter_ && !wantsClose();
  }
  // After finish(): the whole answer has gone out.
  bool complete() const { return complete_; }

 private:
  // Decides how the body is delimited: by its declared length, in chunks (HTTP/1.1) or by closing the
  // connection (HTTP/1.0). A Content-Length that is not a number is dropped.
  void frameBody() {
    const bool bodyAllowed = !(status_ >= 100 && status_ < 200) && status_ != 204 && status_ != 304;
    if (std::string text = headers_.get("Content-Length"); !text.empty()) {
      declaredLength_ = parseLength(text);
      if (declaredLength_ < 0) headers_.remove("Content-Length");
    }
    if (!bodyAllowed) {
      headers_.remove("Content-Length");
      declaredLength_ = 0;
    } else if (declaredLength_ < 0 && !head_) {
      if (request_.versionMinor >= 1) {
        chunked_ = true;
        headers_.set("Transfer-Encoding", "chunked");
      } else {
        closeAfter_ = true;
      }
    }
  }
  Status sendHead() {
    http::response<http::empty_body> head;
    head.version(11);
    head.result(static_cast<unsigned>(status_));
    try {
      for (const auto& [name, values] : headers_) {
        // Header values never carry line breaks or other control characters onto the wire.
        for (const auto& value : values) head.insert(name, util::cleanFieldValue(value));
      }
    } catch (const std::length_error&) {
      // The header container refuses a name or value of 64 KiB or more: nothing goes out.
      broken_ = true;
      return util::fail("write: response header field too large");
    }
    http::response_serializer<http::empty_body> serializer(head);
    beast::error_code ec;
    http::write_header(socket_, serializer, ec);
    return checkWrite(ec);
  }
  bool wantsClose() const {
    if (mustClose_) return true;
    std::string c = util::toLower(request_.headers.get("Connection"));
    if (request_.versionMinor == 0) return c != "keep-alive";
    return c == "close";
  }
  Status send(std::string_view data) {
    return sendBuffers(std::array<net::const_buffer, 1>{net::buffer(data.data(), data.size())});
  }
  template <typename Buffers>
  Status sendBuffers(const Buffers& buffers) {
    if (broken_) return util::fail("write: connection closed");
    beast::error_code ec;
    // Hand the kernel everything at once: Asio's default condition splits writes into 64 KiB sends.
    net::write(
        socket_, buffers,
        [](const beast::error_code& e, std::size_t) -> std::size_t {
          return e ? 0 : std::numeric_limits<std::size_t>::max();
        },
        ec);
    return checkWrite(ec);
  }
  Status checkWrite(const beast::error_code& ec) {
    if (!ec) return {};
    broken_ = true;
    return util::fail("write tcp " + request_.localAddress + "->" + request_.remoteAddress + ": " +
                      ec.message());
  }

  tcp::socket& socket_;
  const HttpRequest& request_;
  util::HeaderSet headers_;
  const bool head_;
  const bool mustClose_;
  bool headerWritten_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool broken_ = false;
  bool complete_ = false;
  int status_ = 0;
  std::int64_t declaredLength_ = -1;
  std::int64_t bodyBytes_ = 0;
};

class ServerImpl;

// One client connection. Between requests it lives on the server's I/O thread (waiting for and parsing the
// next request head, with the header and idle limits); each request's handler runs on a thread of its own
// that does blocking I/O on the socket, and hands the connection back to the I/O thread when the answer is
// complete and the connection may be kept. The socket closes (and its descriptor is released) as soon as the
// last owner lets go.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerImpl& server, tcp::socket socket);
  ~Connection();
  // On the I/O thread: starts reading the first request.
  void start();
  // From any thread: ends the connection at once (its pending read or write fails).
  void abort();

 private:
  void readRequest();
  void waitForBytes();
  // Feeds buffered bytes to the parser; true when the head is complete or the connection is done.
  bool parseBuffered();
  // The head is complete: checks its framing and starts the handler thread.
  void dispatch();
  // Skips empty lines before a request line; true when what is left may begin a request.
  bool skipEmptyLines();
  // Over the bytes of a request head as the parser takes them: true once a line break is followed by white
  // space (obsolete line folding).
  bool foldsLine(std::string_view bytes);
  // What a connection does once its handler is done.
  enum class After { keep, linger, close };
  // On the handler thread.
  void serve();
  After serveOne();
  // Takes the rest of an unread request body as far as it has already arrived, without waiting for more;
  // true when the body is complete.
  bool takeArrivedBody(std::size_t budget);
  // Answers `status` with its reason as the text, then closes.
  void rejectAndClose(int status);
  // On the I/O thread, once the answer is out: ends the connection without losing the answer to a reset.
  void lingerClose();
  void lingerRead(std::size_t budget);
  static constexpr auto kLinger = std::chrono::milliseconds(1000);
  static constexpr std::size_t kLingerBytes = 4 << 20;
  void closeSocket();

  // On the I/O thread: the socket is closed when `limit` passes before the head is complete.
  void setDeadline(std::chrono::milliseconds limit);

  ServerImpl& server_;
  tcp::socket socket_;
  net::steady_timer timer_;
  unsigned deadline_ = 0;   // I/O thread only: the current deadline's number; 0 while a handler runs
  unsigned deadlines_ = 0;  // I/O thread only
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  Target target_;             // the current request's, read on the I/O thread before its handler starts
  bool first_ = true;         // no request has been read on this connection yet
  bool headStarted_ = false;  // bytes of the current request head have arrived
  char lastHeadByte_ = 0;     // the last byte of the current request head the parser took
  std::mutex socketMu_;       // guards closing the socket against abort() from other threads
  bool socketClosed_ = false;
  std::string remote_;
  std::string local_;
};

class ServerImpl : public HttpServer {
 public:
  ServerImpl(HttpHandler handler, HttpServerOptions options)
      : handler_(std::move(handler)),
        options_(options),
        ioc_(std::make_unique<net::io_context>(1)),
        work_(net::make_work_guard(*ioc_)),
        acceptor_(std::make_unique<tcp::acceptor>(*ioc_)),
        backoff_(std::make_unique<net::steady_timer>(*ioc_)),
        lifetime_(util::Context().withCancel()) {}
  ~ServerImpl() override { close(); }

  util::Status open(const std::string& address, int port) {
    beast::error_code ec;
    auto ip = net::ip::make_address_v4(address, ec);
    if (ec) return util::fail(fmt::format("listen tcp4 {}:{}: {}", address, port, ec.message()));
    tcp::endpoint ep(ip, static_cast<unsigned short>(port));
    acceptor_->open(ep.protocol(), ec);
    if (!ec) acceptor_->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_->bind(ep, ec);
    if (!ec) acceptor_->listen(net::socket_base::max_listen_connections, ec);
    if (ec) return util::fail(fmt::format("listen tcp4 {}:{}: {}", address, port, ec.message()));
    port_ = acceptor_->local_endpoint().port();
    try {
      ioThread_ = std::thread([this] { runIo(); });
    } catch (const std::system_error& e) {
      return util::fail(fmt::format("listen tcp4 {}:{}: {}", address, port, e.what()));
    }
    net::post(*ioc_, [this] { accept(); });
    return {};
  }

  int port() const override { return port_; }

  void close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      for (Connection* c : connections_) c->abort();
    }
    lifetime_.cancel();
    if (ioThread_.joinable()) {
      net::post(*ioc_, [this] {
        beast::error_code ec;
        acceptor_->close(ec);
        backoff_->cancel();
      });
    }
    // Handler threads end once their context is cancelled and their socket shut; they may need the I/O
    // thread meanwhile (posting the connection back), so it keeps running until they are all gone.
    {
      std::unique_lock lock(mu_);
      handlersDone_.wait(lock, [this] { return handlers_ == 0; });
    }
    work_.reset();
    ioc_->stop();
    if (ioThread_.joinable()) ioThread_.join();
    // Connections still waiting for a request head are owned by their pending operations: destroying the
    // context releases them (and closes their sockets) while this server is still whole.
    backoff_.reset();
    acceptor_.reset();
    ioc_.reset();
  }

  std::size_t openConnections() const override { return open_.load(); }

  const HttpHandler& handler() const { return handler_; }
  const HttpServerOptions& options() const { return options_; }
  const util::Context& lifetime() const { return lifetime_; }
  net::io_context& ioc() { return *ioc_; }

  void registerConnection(Connection* c) {
    std::lock_guard lock(mu_);
    connections_.insert(c);
    if (closed_) c->abort();
  }
  void unregisterConnection(Connection* c) {
    std::lock_guard lock(mu_);
    connections_.erase(c);
    const bool wasFull = open_.fetch_sub(1) == options_.maxConnections;
    // A slot came free while the accept loop was paused at the cap. Posted under the lock: once close() has
    // set closed_, the context may go away.
    if (wasFull && !closed_) net::post(*ioc_, [this] { accept(); });
  }
  // Counts a handler thread about to start; false once the server is closing.
  bool beginHandler() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++handlers_;
    return true;
  }
  void endHandler() {
    std::lock_guard lock(mu_);
    if (--handlers_ == 0) handlersDone_.notify_all();
  }

 private:
  void runIo() {
    // Nothing thrown by a handler on this thread may end the process: report it and keep serving.
    for (bool ended = false; !ended;) util::guarded("proxy", [&] {
        ioc_->run();
        ended = true;
      });
  }

  // On the I/O thread. One accept is outstanding at a time; at the connection cap, accepting pauses until a
  // connection ends; when descriptors run out, it waits a little before trying again instead of spinning.
  void accept() {
    if (acceptPending_ || !acceptor_->is_open()) return;
    if (open_.load() >= options_.maxConnections) return;
    acceptPending_ = true;
    acceptor_->async_accept([this](beast::error_code ec, tcp::socket socket) {
      acceptPending_ = false;
      if (ec == net::error::operation_aborted || !acceptor_->is_open()) return;
      if (ec) {
        if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
            ec == net::error::no_memory || ec.value() == ENFILE) {
          backoff_->expires_after(kAcceptBackoff);
          backoff_->async_wait([this](beast::error_code wec) {
            if (!wec) accept();
          });
          return;
        }
        accept();  // the client gave up before we took it (ECONNABORTED and the like)
        return;
      }
      open_.fetch_add(1);
      auto conn = std::make_shared<Connection>(*this, std::move(socket));
      conn->start();
      accept();
    });
  }

  static constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

  HttpHandler handler_;
  HttpServerOptions options_;
  std::unique_ptr<net::io_context> ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::unique_ptr<net::steady_timer> backoff_;
  std::thread ioThread_;
  bool acceptPending_ = false;  // I/O thread only
  int port_ = 0;
  util::Context lifetime_;
  std::atomic<std::size_t> open_{0};
  mutable std::mutex mu_;
  std::condition_variable handlersDone_;
  bool closed_ = false;                          // guarded by mu_
  std::size_t handlers_ = 0;                     // guarded by mu_
  std::unordered_set<Connection*> connections_;  // guarded by mu_
};

Connection::Connection(ServerImpl& server, tcp::socket socket)
    : server_(server), socket_(std::move(socket)), timer_(server.ioc()) {
  beast::error_code ec;
  auto remote = socket_.remote_endpoint(ec);
  auto local = socket_.local_endpoint(ec);
  remote_ = fmt::format("{}:{}", remote.address().to_string(), remote.port());
  local_ = fmt::format("{}:{}", local.address().to_string(), local.port());
  socket_.set_option(tcp::no_delay(true), ec);
}

Connection::~Connection() {
  server_.unregisterConnection(this);
  closeSocket();
}

void Connection::start() {
  server_.registerConnection(this);
  readRequest();
}

void Connection::abort() {
  std::lock_guard lock(socketMu_);
  if (socketClosed_) return;
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
}

void Connection::closeSocket() {
  std::lock_guard lock(socketMu_);
  if (socketClosed_) return;
  socketClosed_ = true;
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

void Connection::setDeadline(std::chrono::milliseconds limit) {
  deadline_ = ++deadlines_;
  if (deadline_ == 0) deadline_ = ++deadlines_;
  timer_.expires_after(limit);
  timer_.async_wait([weak = weak_from_this(), number = deadline_](beast::error_code ec) {
    auto self = weak.lock();
    // A deadline that was replaced, or whose head completed meanwhile, closes nothing.
    if (ec || !self || self->deadline_ != number) return;
    self->closeSocket();
  });
}

void Connection::readRequest() {
  const auto& opt = server_.options();
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(opt.maxHeaderBytes));
  parser_->body_limit(boost::none);
  lastHeadByte_ = 0;
  headStarted_ = skipEmptyLines();
  // The idle limit applies between requests; once a head has begun (or on a new connection) the whole head
  // must arrive within the header limit.
  setDeadline(first_ || headStarted_ ? opt.headerTimeout : opt.idleTimeout);
  if (parseBuffered()) return;
  waitForBytes();
}

void Connection::waitForBytes() {
  socket_.async_read_some(buffer_.prepare(8192),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (ec)
                              return;  // timed out, closed or reset: the connection ends with its last owner
                            self->buffer_.commit(n);
                            if (!self->headStarted_ && self->skipEmptyLines()) {
                              self->headStarted_ = true;
                              self->setDeadline(self->server_.options().headerTimeout);
                            }
                            if (!self->parseBuffered()) self->waitForBytes();
                          });
}

bool Connection::skipEmptyLines() {
  // RFC 9112 section 2.2: a server ignores empty lines received before a request line (some clients send a
  // CRLF after a request body). They do not start the header limit's clock.
  for (;;) {
    const auto* data = static_cast<const char*>(buffer_.data().data());
    const std::size_t size = buffer_.size();
    if (size >= 2 && data[0] == '\r' && data[1] == '\n') {
      buffer_.consume(2);
      continue;
    }
    return size > 1 || (size == 1 && data[0] != '\r');
  }
}

bool Connection::foldsLine(std::string_view bytes) {
  for (char c : bytes) {
    if (lastHeadByte_ == '\n' && (c == ' ' || c == '\t')) return true;
    lastHeadByte_ = c;
  }
  return false;
}

bool Connection::parseBuffered() {
  if (!parser_->got_some() && !skipEmptyLines()) return false;
  beast::error_code ec;
  bool folded = false;
  try {
    while (buffer_.size() > 0 && !parser_->is_header_done()) {
      std::size_t used = parser_->put(buffer_.data(), ec);
      // The parser joins a folded line to the one before; a party on the path that does not (or that reads a
      // line break at the fold) would see other fields, a folded Content-Length another message boundary.
      folded = foldsLine({static_cast<const char*>(buffer_.data().data()), used});
      buffer_.consume(used);
      if (folded || ec || used == 0) break;
    }
  } catch (const std::length_error&) {
    // The header container refuses a name or value of 64 KiB or more.
    ec = http::error::header_limit;
  } catch (const std::exception&) {
    ec = http::error::bad_value;
  }
  if (ec == http::error::need_more) ec = {};
  if (folded) {
    rejectAndClose(400);
    return true;
  }
  if (ec == http::error::header_limit) {
    rejectAndClose(431);
    return true;
  }
  if (ec) {
    rejectAndClose(400);
    return true;
  }
  if (!parser_->is_header_done()) return false;
  deadline_ = 0;
  timer_.cancel();
  dispatch();
  return true;
}

void Connection::rejectAndClose(int status) {
  http::response<http::string_body> answer{http::int_to_status(static_cast<unsigned>(status)), 11};
  answer.set(http::field::content_type, "text/plain; charset=utf-8");
  answer.set(http::field::connection, "close");
  answer.body() = fmt::format("{} {}", status, std::string_view(answer.reason()));
  answer.prepare_payload();
  beast::error_code ec;
  http::write(socket_, answer, ec);
  if (ec) return closeSocket();
  lingerClose();
}

void Connection::lingerClose() {
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return closeSocket();
  // Closing with the rest of the request unread would reset the connection, and the client could lose the
  // answer before reading it: read and drop what still comes for a moment, then close.
  deadline_ = 0;
  timer_.cancel();
  setDeadline(kLinger);
  buffer_.clear();
  lingerRead(kLingerBytes);
}

void Connection::lingerRead(std::size_t budget) {
  socket_.async_read_some(buffer_.prepare(65536), [self = shared_from_this(), budget](beast::error_code ec,
                                                                                     std::size_t n) {
    if (ec || n >= budget) return self->closeSocket();
    self->buffer_.clear();
    self->lingerRead(budget - n);
  });
}

// RFC 9112 framing: a body is delimited by Content-Length or by exactly the "chunked" coding, and an
// HTTP/1.1 request names exactly one Host. Anything else could be read differently by another party on
// the path, so it is refused and the connection closed.
std::optional<std::string_view> framingFault(const http::request<http::buffer_body>& msg) {
  std::size_t hosts = 0, codings = 0;
  std::string_view coding;
  for (const auto& field : msg) {
    if (field.name() == http::field::host) ++hosts;
    if (field.name() == http::field::transfer_encoding) {
      ++codings;
      coding = field.value();
    }
  }
  if (codings > 1 || (codings == 1 && !util::equalsIgnoreCase(util::trimSpace(coding), "chunked"))) {
    return "unsupported Transfer-Encoding";
  }
  if (codings == 1 && msg.count(http::field::content_length) > 0)
    return "both Transfer-Encoding and Content-Length";
  if (msg.version() >= 11 ? hosts != 1 : hosts > 1) return "missing or repeated Host";
  return std::nullopt;
}

void Connection::dispatch() {
  if (framingFault(parser_->get())) return rejectAndClose(400);
  auto target = parseTarget(parser_->get().target());
  if (!target) return rejectAndClose(400);
  target_ = std::move(*target);
  if (!server_.beginHandler()) return closeSocket();
  try {
    std::thread([self = shared_from_this()]() mutable {
      ServerImpl& server = self->server_;
      self->serve();
      self.reset();  // the connection may end here, while the server is still sure to exist
      server.endHandler();
    }).detach();
  } catch (const std::system_error&) {
    server_.endHandler();
    rejectAndClose(503);
  }
}

void Connection::serve() {
  After after = After::close;
  // A fault in one request ends its connection, never the process.
  util::guarded("proxy", [&] { after = serveOne(); });
  first_ = false;
  if (after != After::close && !server_.lifetime().done()) {
    net::post(server_.ioc(), [self = shared_from_this(), after] {
      if (after == After::keep) {
        self->readRequest();
      } else {
        self->lingerClose();
      }
    });
  } else {
    closeSocket();
  }
}

bool Connection::takeArrivedBody(std::size_t budget) {
  char sink[8192];
  std::size_t received = 0;
  beast::error_code ec;
  while (!parser_->is_done()) {
    if (buffer_.size() > 0) {
      parser_->get().body().data = sink;
      parser_->get().body().size = sizeof sink;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
      if (ec) return false;
      if (used > 0) continue;
    }
    // The buffer holds nothing (more) the parser can take: add what the system has already received.
    const std::size_t ready = socket_.available(ec);
    if (ec || ready == 0 || received >= budget) return false;
    const std::size_t n = socket_.read_some(buffer_.prepare(std::min<std::size_t>(ready, 65536)), ec);
    if (ec || n == 0) return false;
    buffer_.commit(n);
    received += n;
  }
  return true;
}

Connection::After Connection::serveOne() {
  auto& msg = parser_->get();
  HttpRequest request;
  request.method = std::string(msg.method_string());
  request.target = std::string(msg.target());
  request.path = std::move(target_.path);
  request.rawQuery = std::move(target_.rawQuery);
  request.versionMinor = msg.version() % 10;
  for (const auto& field : msg) request.headers.add(field.name_string(), std::string(field.value()));
  if (auto len = parser_->content_length()) request.contentLength = static_cast<std::int64_t>(*len);
  request.remoteAddress = remote_;
  request.localAddress = local_;
  request.context = server_.lifetime().withCancel();
  // RFC 9112 section 6.1: an HTTP/1.0 message with Transfer-Encoding has faulty framing, whatever the parser
  // made of it; it is answered, and the connection ends after the answer.
  const bool mustClose = msg.version() < 11 && msg.count(http::field::transfer_encoding) > 0;
  auto& socket = socket_;
  request.readBody = [this, &socket](char* data, std::size_t size) -> util::Result<std::size_t> {
    if (parser_->is_done() || size == 0) return std::size_t{0};
    parser_->get().body().data = data;
    parser_->get().body().size = size;
    beast::error_code ec;
    try {
      http::read(socket, buffer_, *parser_, ec);
    } catch (const std::exception& e) {
      return util::fail(std::string("read request body: ") + e.what());
    }
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return util::fail("read request body: " + ec.message());
    return size - parser_->get().body().size;
  };

  bool keepAfter = false;
  bool answered = false;
  {
    // The watch ends with the handler, however the handler ends; a handler that throws cancels its request.
    struct Watch {
      std::uint64_t id;
      util::Context context;
      bool returned = false;
      ~Watch() {
        platform::PeerWatch::shared().remove(id);
        if (!returned) context.cancel();
      }
    } watch{platform::PeerWatch::shared().add(socket.native_handle(), [ctx = request.context] { ctx.cancel(); }),
            request.context};
    // A request cancelled while its handler runs (its session ended, the server closes) ends its connection:
    // a write blocked on a client that stopped reading returns at once.
    std::stop_callback endConnection(request.context.stopToken(), [this] { abort(); });
    Writer writer(socket, request, mustClose);
    server_.handler()(request, writer);
    watch.returned = true;
    keepAfter = writer.finish();
    answered = writer.complete();
  }
  // The client left, the server closes, or the handler ended the request.
  if (request.context.done()) return After::close;
  // An unread request body is skipped so that the next request starts at its boundary, but only as far as it
  // has already arrived: waiting for the rest would let a client that announces a body and sends nothing
  // hold this thread for good. A body still on its way (or a large one) ends the connection instead.
  if (keepAfter && !parser_->is_done()) keepAfter = takeArrivedBody(256 << 10);
  request.context.cancel();
  if (keepAfter) return After::keep;
  return answered ? After::linger : After::close;
}

}  // namespace

util::Result<std::unique_ptr<HttpServer>> HttpServer::listen(const std::string& address, int port,
                                                             HttpHandler handler, HttpServerOptions options) {
  auto server = std::make_unique<ServerImpl>(std::move(handler), options);
  if (auto s = server->open(address, port); !s) return util::fail(s.error());
  return std::unique_ptr<HttpServer>(std::move(server));
}

}  // namespace marrowlight::proxy
