#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <iterator>
#include <locale>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/peer_watch.hpp"
#include "proxy/http_server.hpp"

namespace marrowlight::proxy {
namespace {

using namespace std::chrono_literals;

// A raw client socket, so the tests see exactly the bytes the server sends.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect";
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(const std::string& s) {
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size());
  }
  // Sends what the server takes before it answers and closes (it need not read a refused request whole).
  void sendSome(const std::string& s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads until `marker` has arrived, the peer closes, or 5 s pass.
  std::string readUntil(const std::string& marker) {
    while (buffer_.find(marker) == std::string::npos) {
      char b[4096];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) break;
      buffer_.append(b, static_cast<std::size_t>(n));
    }
    auto pos = buffer_.find(marker);
    std::string out = pos == std::string::npos ? buffer_ : buffer_.substr(0, pos + marker.size());
    buffer_.erase(0, out.size());
    return out;
  }
  // Everything until the server closes the connection or the receive timeout passes; `closed` tells which.
  std::string readAll(bool* closed) {
    std::string out = std::move(buffer_);
    buffer_.clear();
    char b[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) {
        *closed = n == 0 || errno == ECONNRESET;
        return out;
      }
      out.append(b, static_cast<std::size_t>(n));
    }
  }
  // True when the server closed the connection (recv gives 0) within the receive timeout.
  bool closedByPeer() {
    char b[256];
    for (;;) {
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

std::unique_ptr<HttpServer> serve(HttpHandler handler, HttpServerOptions options = {}) {
  auto server = HttpServer::listen("127.0.0.1", 0, std::move(handler), options);
  EXPECT_TRUE(server) << server.error().text();
  return std::move(*server);
}

TEST(HttpServer, KeepAliveLengthsChunkingAndHead) {
  auto server = serve([](HttpRequest& req, ResponseWriter& w) {
    if (req.path == "/fixed") {
      w.headers().set("content-type", "video/mp4");
      w.headers().set("contentfeatures.dlna.org", "DLNA.ORG_OP=01");
      w.headers().set("Content-Length", "5");
      (void)w.write("hello");
    } else if (req.path == "/chunked") {
      (void)w.write("ab");
      (void)w.write("cde");
    } else {
      w.headers().set("X-Path", req.path);
      w.headers().set("X-Query", req.rawQuery);
    }
  });
  RawClient c(server->port());
  c.send("GET /fixed HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string r1 = c.readUntil("hello");
  EXPECT_TRUE(r1.starts_with("HTTP/1.1 200 OK\r\n")) << r1;
  EXPECT_NE(r1.find("Content-Type: video/mp4\r\n"), std::string::npos);
  EXPECT_NE(r1.find("Contentfeatures.dlna.org: DLNA.ORG_OP=01\r\n"), std::string::npos);

  c.send("GET /chunked HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string r2 = c.readUntil("0\r\n\r\n");
  EXPECT_NE(r2.find("Transfer-Encoding: chunked"), std::string::npos) << r2;
  EXPECT_NE(r2.find("2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n"), std::string::npos) << r2;

  c.send("HEAD /fixed HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string r3 = c.readUntil("\r\n\r\n");
  EXPECT_NE(r3.find("Content-Length: 5"), std::string::npos);
  c.send("GET /a%20b?u=x%2F HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string r4 = c.readUntil("\r\n\r\n");
  EXPECT_EQ(r4.find("hello"), std::string::npos) << "HEAD sent a body";
  EXPECT_NE(r4.find("X-Path: /a b\r\n"), std::string::npos) << r4;
  EXPECT_NE(r4.find("X-Query: u=x%2F\r\n"), std::string::npos) << r4;
  EXPECT_TRUE(c.closedByPeer());
}

// The Date header in IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT"), read back as seconds since 1970.
std::optional<std::time_t> dateOf(const std::string& head) {
  auto at = head.find("\r\nDate: ");
  if (at == std::string::npos) return std::nullopt;
  std::istringstream in(head.substr(at + 8, 29));
  in.imbue(std::locale::classic());
  std::tm tm{};
  in >> std::get_time(&tm, "%a, %d %b %Y %H:%M:%S GMT");
  if (in.fail()) return std::nullopt;
  return ::timegm(&tm);
}

TEST(HttpServer, StatusLineHeadersAndFraming) {
  auto server = serve([](HttpRequest& req, ResponseWriter& w) {
    if (req.path == "/bad-length") {
      w.headers().set("Content-Length", "12abc");
      (void)w.write("hello");
    } else if (req.path == "/no-content") {
      w.headers().set("Content-Length", "5");
      (void)w.writeHeader(204);
      (void)w.write("hello");
    } else if (req.path == "/range") {
      w.headers().set("X-Note", "a\r\nInjected: 1\001b");
      w.headers().set("Content-Length", "3");
      (void)w.writeHeader(416);
      (void)w.write("tea");
    } else {
      (void)w.write("old");
    }
  });
  RawClient c(server->port());
  const auto before = std::time(nullptr);
  c.send("GET /range HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string range = c.readUntil("tea");
  ASSERT_TRUE(range.starts_with("HTTP/1.1 416 Range Not Satisfiable\r\n")) << range;
  EXPECT_NE(range.find("\r\nX-Note: aInjected: 1b\r\n\r\ntea"), std::string::npos) << range;
  auto date = dateOf(range);
  ASSERT_TRUE(date) << range;
  EXPECT_LE(before, *date);
  EXPECT_LE(*date, std::time(nullptr));

  c.send("GET /bad-length HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string bad = c.readUntil("0\r\n\r\n");
  EXPECT_EQ(bad.find("Content-Length"), std::string::npos) << bad;
  EXPECT_NE(bad.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << bad;
  EXPECT_NE(bad.find("\r\n\r\n5\r\nhello\r\n0\r\n\r\n"), std::string::npos) << bad;

  c.send("GET /no-content HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string none = c.readUntil("\r\n\r\n");
  EXPECT_TRUE(none.starts_with("HTTP/1.1 204 No Content\r\n")) << none;
  EXPECT_EQ(none.find("Content-Length"), std::string::npos) << none;
  EXPECT_EQ(none.find("Transfer-Encoding"), std::string::npos) << none;

  // HTTP/1.0 without a length: the body ends with the connection, not in chunks.
  c.send("GET /old HTTP/1.0\r\n\r\n");
  std::string old = c.readUntil("old");
  EXPECT_TRUE(old.starts_with("HTTP/1.1 200 OK\r\n")) << old;
  EXPECT_NE(old.find("Connection: close\r\n"), std::string::npos) << old;
  EXPECT_EQ(old.find("Transfer-Encoding"), std::string::npos) << old;
  EXPECT_TRUE(old.ends_with("\r\n\r\nold")) << old << ": the 204 sent a body";
  EXPECT_TRUE(c.closedByPeer());
}

// The path is percent-decoded and the query handed on as sent; a target that is not an origin-form URI gets
// 400 and the connection closes without reaching the handler.
TEST(HttpServer, RequestTargets) {
  std::atomic<int> handled{0};
  auto server = serve([&](HttpRequest& req, ResponseWriter& w) {
    ++handled;
    w.headers().set("X-Path", req.path);
    w.headers().set("X-Query", req.rawQuery);
    (void)w.write("ok");
  });
  {
    RawClient c(server->port());
    c.send("GET /a%2Fb/%E2%82%AC?a+b=c%26&u=x%2F HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string r = c.readUntil("0\r\n\r\n");
    EXPECT_NE(r.find("X-Path: /a/b/\xE2\x82\xAC\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("X-Query: a+b=c%26&u=x%2F\r\n"), std::string::npos) << r;
  }
  // Characters sent raw that a URI holds only escaped, and the absolute form, are read all the same.
  struct Lenient {
    std::string target, path, query;
  };
  for (const Lenient& t : {Lenient{"/a|b[c]?s={^x}", "/a|b[c]", "s=%7B%5Ex%7D"},
                           Lenient{"/\xC3\xA9t\xC3\xA9", "/\xC3\xA9t\xC3\xA9", ""},
                           Lenient{"http://x:1/hls/t?u=1", "/hls/t", "u=1"}}) {
    RawClient c(server->port());
    c.send("GET " + t.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string r = c.readUntil("0\r\n\r\n");
    EXPECT_NE(r.find("X-Path: " + t.path + "\r\n"), std::string::npos) << t.target << ": " << r;
    EXPECT_NE(r.find("X-Query: " + t.query + "\r\n"), std::string::npos) << t.target << ": " << r;
  }
  for (const std::string target : {"/a%zz", "/a%2", "/a#b", "*", "a/b", "/a?b=%", "mailto:x"}) {
    RawClient c(server->port());
    c.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string r = c.readUntil("\r\n\r\n400 Bad Request");
    EXPECT_TRUE(r.starts_with("HTTP/1.1 400 Bad Request\r\n")) << target << ": " << r;
    EXPECT_TRUE(c.closedByPeer()) << target;
  }
  EXPECT_EQ(handled.load(), 4);
}

TEST(HttpServer, HeaderAndIdleLimitsCloseTheConnection) {
  HttpServerOptions opt;
  opt.headerTimeout = 200ms;
  opt.idleTimeout = 300ms;
  auto server = serve([](HttpRequest&, ResponseWriter& w) { (void)w.write("ok"); }, opt);
  RawClient slow(server->port());
  slow.send("GET / HTTP/1.1\r\nHo");
  EXPECT_TRUE(slow.closedByPeer());

  RawClient idle(server->port());
  idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  idle.readUntil("0\r\n\r\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

  // The 431 is followed by a reset (the rest of the head is never read). A reset that reaches this side
  // before the 431 has been read discards it here, a race TCP allows on a slow machine (seen under
  // ThreadSanitizer), so a few connections are tried: the server must answer 431 on one of them.
  bool refused = false;
  for (int attempt = 0; attempt < 3 && !refused; ++attempt) {
    RawClient huge(server->port());
    huge.sendSome("GET / HTTP/1.1\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n");
    refused = huge.readUntil("\r\n").starts_with("HTTP/1.1 431");
    EXPECT_TRUE(huge.closedByPeer()) << "the refusal ends in a reset, not an orderly close";
  }
  EXPECT_TRUE(refused);
}

TEST(HttpServer, ClientLeavingCancelsTheRequestAtOnce) {
  std::atomic<bool> sawCancel{false};
  std::atomic<bool> started{false};
  auto server = serve([&](HttpRequest& req, ResponseWriter& w) {
    started = true;
    (void)w.writeHeader(200);
    // A stream that writes nothing for a long time: only the watch can notice the client leaving.
    sawCancel = !req.context.sleepFor(30s);
  });
  {
    RawClient c(server->port());
    c.send("GET /live HTTP/1.1\r\nHost: x\r\n\r\n");
    c.readUntil("\r\n\r\n");
    ASSERT_TRUE(started);
  }
  auto start = std::chrono::steady_clock::now();
  while (!sawCancel && std::chrono::steady_clock::now() - start < 5s) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(sawCancel);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(HttpServer, CloseEndsEveryConnectionAndRequest) {
  std::atomic<int> running{0};
  auto server = serve([&](HttpRequest& req, ResponseWriter& w) {
    ++running;
    while (!req.context.done()) {
      if (!w.write(std::string(1024, 'x'))) break;
      std::this_thread::sleep_for(1ms);
    }
    --running;
  });
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<RawClient>(server->port()));
    clients.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    clients.back()->readUntil("xxxx");
  }
  EXPECT_EQ(running.load(), 5);
  EXPECT_EQ(server->openConnections(), 5u);
  auto start = std::chrono::steady_clock::now();
  server->close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(running.load(), 0);
  EXPECT_EQ(server->openConnections(), 0u);
  for (auto& c : clients) EXPECT_TRUE(c->closedByPeer());
}

TEST(HttpServer, RequestBodyStreamsToTheHandler) {
  auto server = serve([](HttpRequest& req, ResponseWriter& w) {
    std::string body;
    char buf[7];
    for (;;) {
      auto n = req.readBody(buf, sizeof buf);
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    w.headers().set("Content-Length", std::to_string(body.size()));
    (void)w.write(body);
  });
  RawClient c(server->port());
  std::string payload(100000, 'p');
  c.send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + payload);
  std::string r = c.readUntil(payload);
  EXPECT_NE(r.find("Content-Length: 100000"), std::string::npos);
  // The connection stays usable for the next request.
  c.send("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_NE(c.readUntil("abc").find("Content-Length: 3"), std::string::npos);
}

// At the cap, a further client waits in the backlog until a connection ends, then is served.
TEST(HttpServer, ConnectionCapPausesAccepting) {
  HttpServerOptions opt;
  opt.maxConnections = 3;
  auto server = serve([](HttpRequest&, ResponseWriter& w) { (void)w.write("ok"); }, opt);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawClient>(server->port()));
    held.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    held.back()->readUntil("0\r\n\r\n");
  }
  EXPECT_EQ(server->openConnections(), 3u);
  RawClient waiting(server->port());
  waiting.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server->openConnections(), 3u) << "accepted past the cap";
  held.front()->close();
  EXPECT_NE(waiting.readUntil("0\r\n\r\n").find("2\r\nok\r\n"), std::string::npos);
}

// A handler that throws ends its own connection; the server and its other connections go on.
TEST(HttpServer, AThrowingHandlerEndsOnlyItsConnection) {
  auto server = serve([](HttpRequest& req, ResponseWriter& w) {
    if (req.path == "/throw") throw std::length_error("field value too large");
    (void)w.write("fine");
  });
  RawClient bad(server->port());
  bad.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(bad.closedByPeer());
  RawClient good(server->port());
  good.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(good.readUntil("0\r\n\r\n").find("fine"), std::string::npos);
}

// Threads of this process.
std::size_t threadCount() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator{}));
}

// Waits up to 10 s for the process to be back at `limit` threads or fewer; the count last seen.
std::size_t threadsSettleAt(std::size_t limit) {
  std::size_t now = threadCount();
  for (int i = 0; i < 200 && now > limit; ++i) {
    std::this_thread::sleep_for(50ms);
    now = threadCount();
  }
  return now;
}

// A flood of connections that each stop sending at some point holds neither handler threads nor, for long,
// connection slots: with the connection cap taken by the flood, a further client is still served, and the
// server ends every flood connection while its client keeps it open. The answered cases announce a body the
// handler does not read and then send nothing (or only part of it).
TEST(HttpServer, ClientsThatStopSendingHoldNoThreads) {
  constexpr int kFlood = 48;
  HttpServerOptions opt;
  opt.headerTimeout = 300ms;
  opt.idleTimeout = 300ms;
  opt.maxConnections = kFlood;
  auto server = serve(
      [](HttpRequest& req, ResponseWriter& w) {
        if (req.path == "/ok") return (void)w.write("served");
        writeTextError(w, 404, "404 page not found");
      },
      opt);
  (void)platform::PeerWatch::shared();  // its thread, started on first use, is part of the baseline
  const std::size_t baseline = threadCount();
  // An unread body that has arrived whole is skipped, and the connection goes on with the next request.
  for (const std::string body :
       {"Content-Length: 5\r\n\r\nhello", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}) {
    RawClient c(server->port());
    c.send("POST / HTTP/1.1\r\nHost: x\r\n" + body + "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.readUntil("404 page not found\n").find("HTTP/1.1 404"), std::string::npos) << body;
    EXPECT_NE(c.readUntil("0\r\n\r\n").find("served"), std::string::npos) << body;
  }
  struct Case {
    const char* name;
    std::string request;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"chunked body never sent", "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"chunk cut short", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", true},
      {"length body never sent", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n", true},
      {"length body cut short", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789", true},
      {"idle after an answer", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"head never finished", "GET / HTTP/1.1\r\nHost: x\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < kFlood; ++i) {
      flood.push_back(std::make_unique<RawClient>(server->port()));
      flood.back()->send(c.request);
    }
    if (c.answered) {
      for (auto& f : flood)
        ASSERT_NE(f->readUntil("404 page not found\n").find("404 page not found"), std::string::npos);
    }
    ASSERT_LE(threadsSettleAt(baseline + 2), baseline + 2)
        << "handler threads held by clients that send nothing";
    // The flood took every connection slot: this client gets in only once the server has let some go.
    RawClient other(server->port());
    other.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(other.readUntil("0\r\n\r\n").find("served"), std::string::npos);
    int closed = 0;
    for (auto& f : flood) closed += f->closedByPeer() ? 1 : 0;
    EXPECT_EQ(closed, kFlood) << "connections the server kept for clients that send nothing";
  }
  EXPECT_LE(threadsSettleAt(baseline), baseline);
}

// Framing by RFC 9112: an HTTP/1.0 request with Transfer-Encoding ends its connection after the answer
// (section 6.1), a folded header line gets 400 (section 5.2), and empty lines before a request line are
// ignored (section 2.2). What follows a refused or final request never reaches the handler.
TEST(HttpServer, FramingOfFoldsOldChunksAndEmptyLines) {
  std::mutex mu;
  std::vector<std::string> seen;
  auto server = serve([&](HttpRequest& req, ResponseWriter& w) {
    {
      std::lock_guard lock(mu);
      seen.push_back(req.path);
    }
    std::string body;
    char buf[64];
    for (;;) {
      auto n = req.readBody(buf, sizeof buf);
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    w.headers().set("Content-Length", std::to_string(body.size() + 2));
    (void)w.write("<" + body + ">");
  });
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> answers;  // the status lines' codes, in order
    std::vector<std::string> paths;    // what the handler saw
    std::string lastAnswerHas;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.0 chunked asking to be kept",
       "POST /old HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
           smuggled,
       {"200"},
       {"/old"},
       "Connection: close\r\n"},
      {"folded Content-Length",
       "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 5\r\n\r\nhello" + smuggled,
       {"400"},
       {},
       "400 Bad Request"},
      {"Content-Length folded with a tab",
       "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: \r\n\t5\r\n\r\nhello" + smuggled,
       {"400"},
       {},
       "400 Bad Request"},
      {"folded other field",
       "GET /a HTTP/1.1\r\nHost: x\r\nX-Note: one\r\n two\r\n\r\n" + smuggled,
       {"400"},
       {},
       "400 Bad Request"},
      {"a body that begins with white space",
       "POST /space HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\n ab",
       {"200"},
       {"/space"},
       "< ab>"},
      {"empty lines before requests",
       "\r\nGET /first HTTP/1.1\r\nHost: x\r\n\r\n\r\n\r\nGET /second HTTP/1.1\r\nHost: x\r\nConnection: "
       "close\r\n\r\n",
       {"200", "200"},
       {"/first", "/second"},
       "<>"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu);
      seen.clear();
    }
    RawClient client(server->port());
    client.sendSome(c.bytes);
    bool closed = false;
    std::string all = client.readAll(&closed);
    EXPECT_TRUE(closed) << c.name << ": the connection stayed open";
    std::vector<std::string> answers;
    for (auto at = all.find("HTTP/1.1 "); at != std::string::npos; at = all.find("HTTP/1.1 ", at + 1))
      answers.push_back(all.substr(at + 9, 3));
    EXPECT_EQ(answers, c.answers) << c.name << ": " << all;
    const std::size_t last = all.rfind("HTTP/1.1 ");
    EXPECT_NE(all.find(c.lastAnswerHas, last == std::string::npos ? 0 : last), std::string::npos)
        << c.name << ": " << all;
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, c.paths) << c.name;
  }
}

}  // namespace
}  // namespace marrowlight::proxy
