#include "proxy/http_server.hpp"

#include <atomic>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "platform/peer_watch.hpp"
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

// Runs one asynchronous operation on the connection's own io_context until it completes.
template <typename Start>
beast::error_code runOne(net::io_context& ioc, Start start, std::size_t* transferred = nullptr) {
  beast::error_code result;
  bool done = false;
  start([&](beast::error_code ec, std::size_t n) {
    result = ec;
    if (transferred) *transferred = n;
    done = true;
  });
  while (!done) {
    if (ioc.stopped()) ioc.restart();
    ioc.run_one();
  }
  return result;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

class Connection;

class Writer : public ResponseWriter {
 public:
  Writer(tcp::socket& socket, const HttpRequest& request) : socket_(socket), request_(request) {
    head_ = request.method == "HEAD";
  }

  util::HeaderSet& headers() override { return headers_; }
  bool headerWritten() const override { return headerWritten_; }
  int status() const override { return status_; }
  std::int64_t bytesWritten() const override { return bodyBytes_; }

  Status writeHeader(int status) override {
    if (headerWritten_) return {};
    headerWritten_ = true;
    status_ = status;
    bool bodyAllowed = !(status >= 100 && status < 200) && status != 204 && status != 304;
    std::string cl = headers_.get("Content-Length");
    if (!cl.empty()) {
      try {
        declaredLength_ = std::stoll(cl);
      } catch (...) {
        declaredLength_ = -1;
        headers_.remove("Content-Length");
      }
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
    if (closeAfter_ || wantsClose()) headers_.set("Connection", "close");
    if (!headers_.has("Date")) headers_.set("Date", httpDate());
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status,
                                  std::string_view(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)))));
    for (const auto& [name, values] : headers_) {
      for (const auto& v : values) {
        // Header values never carry line breaks onto the wire.
        std::string clean = v;
        for (char& c : clean) {
          if (c == '\r' || c == '\n') c = ' ';
        }
        out += name + ": " + clean + "\r\n";
      }
    }
    out += "\r\n";
    return send(out);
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
    if (chunked_) {
      std::string head = fmt::format("{:x}\r\n", data.size());
      std::array<net::const_buffer, 3> parts{net::buffer(head), net::buffer(data.data(), data.size()),
                                             net::buffer("\r\n", 2)};
      return sendBuffers(parts);
    }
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
      if (!send("0\r\n\r\n")) return false;
    }
    if (!head_ && declaredLength_ >= 0 && bodyBytes_ < declaredLength_) return false;  // truncated body
    return !closeAfter_ && !wantsClose();
  }

 private:
  bool wantsClose() const {
    std::string c = util::toLower(request_.headers.get("Connection"));
    if (request_.versionMinor == 0) return c != "keep-alive";
    return c == "close";
  }
  Status send(std::string_view data) { return sendBuffers(std::array<net::const_buffer, 1>{net::buffer(data.data(), data.size())}); }
  template <typename Buffers>
  Status sendBuffers(const Buffers& buffers) {
    if (broken_) return util::fail("write: connection closed");
    beast::error_code ec;
    // Hand the kernel everything at once: Asio's default condition splits writes into 64 KiB sends.
    net::write(socket_, buffers, [](const beast::error_code& e, std::size_t) -> std::size_t {
      return e ? 0 : std::numeric_limits<std::size_t>::max();
    }, ec);
    if (ec) {
      broken_ = true;
      return util::fail("write tcp " + request_.localAddress + "->" + request_.remoteAddress + ": " + ec.message());
    }
    return {};
  }

  tcp::socket& socket_;
  const HttpRequest& request_;
  util::HeaderSet headers_;
  bool head_ = false;
  bool headerWritten_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool broken_ = false;
  int status_ = 0;
  std::int64_t declaredLength_ = -1;
  std::int64_t bodyBytes_ = 0;
};

class ServerImpl;

class Connection {
 public:
  Connection(ServerImpl& server, tcp::socket socket);
  void run();
  // From another thread: ends the connection at once (unless it already ended).
  void abort() {
    std::lock_guard lock(socketMu_);
    if (socketClosed_) return;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  }
  std::thread thread;
  std::atomic<bool> finished{false};

 private:
  bool serveOne(beast::flat_buffer& buffer, bool first);

  ServerImpl& server_;
  net::io_context ioc_;
  beast::tcp_stream stream_;
  std::mutex socketMu_;  // guards closing the socket against abort() from the server's close()
  bool socketClosed_ = false;
  std::string remote_;
  std::string local_;
};

class ServerImpl : public HttpServer {
 public:
  ServerImpl(HttpHandler handler, HttpServerOptions options)
      : handler_(std::move(handler)), options_(options), acceptor_(acceptIoc_), lifetime_(util::Context().withCancel()) {}
  ~ServerImpl() override { close(); }

  util::Status open(const std::string& address, int port) {
    beast::error_code ec;
    auto ip = net::ip::make_address_v4(address, ec);
    if (ec) return util::fail(fmt::format("listen tcp4 {}:{}: {}", address, port, ec.message()));
    tcp::endpoint ep(ip, static_cast<unsigned short>(port));
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return util::fail(fmt::format("listen tcp4 {}:{}: {}", address, port, ec.message()));
    port_ = acceptor_.local_endpoint().port();
    accept();
    acceptThread_ = std::thread([this] { acceptIoc_.run(); });
    return {};
  }

  int port() const override { return port_; }

  void close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      for (auto& c : connections_) c->abort();
    }
    lifetime_.cancel();
    net::post(acceptIoc_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
    });
    if (acceptThread_.joinable()) acceptThread_.join();
    std::list<std::unique_ptr<Connection>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(connections_);
    }
    for (auto& c : all) {
      if (c->thread.joinable()) c->thread.join();
    }
  }

  std::size_t openConnections() const override {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& c : connections_) n += c->finished ? 0 : 1;
    return n;
  }

  const HttpHandler& handler() const { return handler_; }
  const HttpServerOptions& options() const { return options_; }
  const util::Context& lifetime() const { return lifetime_; }

 private:
  void reapLocked() {
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->finished) {
        if ((*it)->thread.joinable()) (*it)->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
      if (!ec) {
        std::lock_guard lock(mu_);
        if (closed_) return;
        reapLocked();
        auto conn = std::make_unique<Connection>(*this, std::move(socket));
        Connection* raw = conn.get();
        connections_.push_back(std::move(conn));
        raw->thread = std::thread([raw] {
          raw->run();
          raw->finished = true;
        });
      }
      accept();
    });
  }

  HttpHandler handler_;
  HttpServerOptions options_;
  net::io_context acceptIoc_;
  tcp::acceptor acceptor_;
  std::thread acceptThread_;
  int port_ = 0;
  util::Context lifetime_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::list<std::unique_ptr<Connection>> connections_;
};

Connection::Connection(ServerImpl& server, tcp::socket socket)
    : server_(server), stream_(ioc_) {
  // The accepted socket belongs to the acceptor's io_context: move its handle onto our own.
  beast::error_code ec;
  auto endpointRemote = socket.remote_endpoint(ec);
  auto endpointLocal = socket.local_endpoint(ec);
  remote_ = fmt::format("{}:{}", endpointRemote.address().to_string(), endpointRemote.port());
  local_ = fmt::format("{}:{}", endpointLocal.address().to_string(), endpointLocal.port());
  auto protocol = socket.local_endpoint(ec).protocol();
  int fd = socket.release(ec);
  stream_.socket().assign(protocol, fd, ec);
  stream_.socket().set_option(tcp::no_delay(true), ec);
}

void Connection::run() {
  beast::flat_buffer buffer;
  bool first = true;
  while (!server_.lifetime().done()) {
    if (!serveOne(buffer, first)) break;
    first = false;
  }
  std::lock_guard lock(socketMu_);
  socketClosed_ = true;
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
}

bool Connection::serveOne(beast::flat_buffer& buffer, bool first) {
  const auto& opt = server_.options();
  // Wait for the first byte of the next request: the idle limit applies between requests.
  if (buffer.size() == 0) {
    stream_.expires_after(first ? opt.headerTimeout : opt.idleTimeout);
    std::size_t n = 0;
    auto ec = runOne(ioc_, [&](auto handler) {
      stream_.async_read_some(buffer.prepare(4096), std::move(handler));
    }, &n);
    if (ec) return false;
    buffer.commit(n);
  }
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(opt.maxHeaderBytes));
  parser.body_limit(boost::none);
  stream_.expires_after(opt.headerTimeout);
  auto ec = runOne(ioc_, [&](auto handler) { http::async_read_header(stream_, buffer, parser, std::move(handler)); });
  stream_.expires_never();
  if (ec) {
    if (ec == http::error::header_limit) {
      std::string text = "431 Request Header Fields Too Large";
      std::string out = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
                        "Connection: close\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
      beast::error_code wec;
      net::write(stream_.socket(), net::buffer(out), wec);
    } else if (ec != http::error::end_of_stream && ec != net::error::eof && ec != beast::error::timeout &&
               ec != net::error::operation_aborted && ec != net::error::connection_reset) {
      std::string out = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                        "Connection: close\r\n\r\n400 Bad Request";
      beast::error_code wec;
      net::write(stream_.socket(), net::buffer(out), wec);
    }
    return false;
  }

  auto& msg = parser.get();
  HttpRequest request;
  request.method = std::string(msg.method_string());
  request.target = std::string(msg.target());
  auto q = request.target.find('?');
  request.path = percentDecode(std::string_view(request.target).substr(0, q));
  if (q != std::string::npos) request.rawQuery = request.target.substr(q + 1);
  request.versionMinor = msg.version() % 10;
  for (const auto& field : msg) request.headers.add(field.name_string(), std::string(field.value()));
  if (auto len = parser.content_length()) request.contentLength = static_cast<std::int64_t>(*len);
  request.remoteAddress = remote_;
  request.localAddress = local_;
  request.context = server_.lifetime().withCancel();
  request.readBody = [&](char* data, std::size_t size) -> util::Result<std::size_t> {
    if (parser.is_done() || size == 0) return std::size_t{0};
    parser.get().body().data = data;
    parser.get().body().size = size;
    beast::error_code rec = runOne(ioc_, [&](auto handler) { http::async_read(stream_, buffer, parser, std::move(handler)); });
    if (rec == http::error::need_buffer) rec = {};
    if (rec) return util::fail("read request body: " + rec.message());
    return size - parser.get().body().size;
  };

  auto watch = platform::PeerWatch::shared().add(stream_.socket().native_handle(),
                                                 [ctx = request.context] { ctx.cancel(); });
  Writer writer(stream_.socket(), request);
  server_.handler()(request, writer);
  platform::PeerWatch::shared().remove(watch);
  bool keep = writer.finish();
  if (request.context.done()) keep = false;
  // Drain an unread request body so the next request starts at its boundary; a large rest closes instead.
  if (keep && !parser.is_done()) {
    char sink[8192];
    std::size_t drained = 0;
    while (!parser.is_done() && drained < (256 << 10)) {
      auto n = request.readBody(sink, sizeof sink);
      if (!n || *n == 0) break;
      drained += *n;
    }
    keep = parser.is_done();
  }
  request.context.cancel();
  return keep;
}

}  // namespace

util::Result<std::unique_ptr<HttpServer>> HttpServer::listen(const std::string& address, int port,
                                                             HttpHandler handler, HttpServerOptions options) {
  auto server = std::make_unique<ServerImpl>(std::move(handler), options);
  if (auto s = server->open(address, port); !s) return util::fail(s.error());
  return std::unique_ptr<HttpServer>(std::move(server));
}

}  // namespace marrowlight::proxy
