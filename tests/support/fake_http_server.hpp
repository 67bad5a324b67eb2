// FakeHttpServer: a small HTTP/1.1 server for the DLNA tests, run inside the test process. It records every
// request byte for byte (request line, header lines as sent, body) with its connection number, and answers
// through a handler. It stands in for a renderer (description documents, SOAP answers) and, bound to the
// controller's address in the peer namespace, serves test media to a real renderer.
//
// Connections are kept alive and served one thread each. Replies can misbehave: hang without answering,
// or close after part of the body. The destructor closes every connection and joins every thread.
// Thread safety: requests(), connections() and the handler may run on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback.hpp"
#include "util/strings.hpp"

namespace marrowlight::dlnatest {

using testing::sendAll;

struct RecordedRequest {
  std::string head;    // request line and header lines exactly as received, up to and including the blank line
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  int connection = 0;  // 1 for the first accepted connection, ...

  // The first value of a header (name compared ignoring case), or "".
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (util::equalsIgnoreCase(n, name)) return v;
    }
    return {};
  }
};

struct Reply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::string body;
  bool hang = false;                // send nothing; wait until the client leaves or the server stops
  std::optional<std::size_t> cutAfter;  // announce the whole body, send this many bytes, then close
};

// A reply read from a captured renderer exchange: "<!-- HTTP/1.1 200 OK\n  Name: value ... -->\n" + body.
// Content-Length, Date and Connection of the capture are dropped (the server writes its own length).
inline Reply replyFromCapture(const std::string& capture) {
  Reply r;
  auto open = capture.find("<!--");
  auto close = capture.find("-->");
  if (open != 0 || close == std::string::npos) throw std::runtime_error("capture without header comment");
  std::istringstream lines(capture.substr(4, close - 4));
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    std::string_view l = util::trimSpace(line);
    if (l.empty()) continue;
    if (first) {
      first = false;
      auto sp1 = l.find(' ');
      auto sp2 = l.find(' ', sp1 + 1);
      r.status = std::stoi(std::string(l.substr(sp1 + 1, sp2 - sp1 - 1)));
      r.reason = std::string(l.substr(sp2 + 1));
      continue;
    }
    auto colon = l.find(':');
    std::string name(util::trimSpace(l.substr(0, colon)));
    std::string value(util::trimSpace(l.substr(colon + 1)));
    if (util::equalsIgnoreCase(name, "Content-Length") || util::equalsIgnoreCase(name, "Date") ||
        util::equalsIgnoreCase(name, "Connection")) {
      continue;
    }
    r.headers.emplace_back(name, value);
  }
  std::size_t bodyStart = close + 3;
  if (bodyStart < capture.size() && capture[bodyStart] == '\n') ++bodyStart;
  r.body = capture.substr(bodyStart);
  return r;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A reply serving `data` with single byte-range support ("bytes=a-", "bytes=a-b").
inline Reply fileReply(const RecordedRequest& req, const std::string& data, const std::string& contentType) {
  Reply r;
  r.headers = {{"Content-Type", contentType}, {"Accept-Ranges", "bytes"}};
  std::string range = req.header("Range");
  std::size_t start = 0, end = data.size();
  if (range.starts_with("bytes=")) {
    auto dash = range.find('-');
    start = std::stoull(range.substr(6, dash - 6));
    if (dash + 1 < range.size()) end = std::min<std::size_t>(std::stoull(range.substr(dash + 1)) + 1, data.size());
    if (start >= data.size()) {
      r.status = 416;
      r.reason = "Range Not Satisfiable";
      r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(data.size()));
      return r;
    }
    r.status = 206;
    r.reason = "Partial Content";
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end - 1) + "/" +
                                                std::to_string(data.size()));
  }
  r.body = data.substr(start, end - start);  // the server leaves it out for HEAD
  return r;
}

class FakeHttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  explicit FakeHttpServer(Handler handler, const std::string& bindAddress = "127.0.0.1")
      : handler_(std::move(handler)) {
    listener_ = testing::openTcpSocket();
    if (listener_ < 0) throw std::runtime_error("socket");
#ifndef _WIN32  // on Windows the option lets another socket take the port over
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, bindAddress.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("address");
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0) {
      testing::closeSocket(listener_);
      throw std::runtime_error("bind " + bindAddress);
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    host_ = bindAddress;
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeHttpServer() {
    stop_ = true;
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    testing::closeSocket(listener_);
  }

  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  // "http://<bind address>:<port>" + path.
  std::string url(std::string_view path) const {
    return "http://" + host_ + ":" + std::to_string(port_) + std::string(path);
  }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int connections() const { return connections_.load(); }

 private:
  // Waits until `fd` is readable or the server stops; false when stopping.
  bool waitReadable(int fd) const {
    while (!stop_) {
      int n = testing::pollReadable(fd, 20);
      if (n > 0) return true;
      if (n < 0) return false;
    }
    return false;
  }

  void acceptLoop() {
    while (waitReadable(listener_)) {
      int fd = testing::acceptSocket(listener_);
      if (fd < 0) continue;
      int number = ++connections_;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd, number] {
        serve(fd, number);
        testing::closeSocket(fd);
      });
    }
  }

  void serve(int fd, int number) {
    std::string buffer;
    char chunk[65536];
    auto fill = [&]() {
      if (!waitReadable(fd)) return false;
      long n = testing::receiveSome(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    };
    for (;;) {
      std::size_t headEnd;
      while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return;
      }
      RecordedRequest req;
      req.connection = number;
      req.head = buffer.substr(0, headEnd + 4);
      buffer.erase(0, headEnd + 4);
      std::istringstream lines(req.head);
      std::string line;
      std::getline(lines, line);
      {
        std::istringstream rl(line);
        rl >> req.method >> req.target;
      }
      std::size_t length = 0;
      while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::string value(util::trimSpace(std::string_view(line).substr(colon + 1)));
        if (util::equalsIgnoreCase(name, "Content-Length")) length = std::stoull(value);
        req.headers.emplace_back(name, value);
      }
      while (buffer.size() < length) {
        if (!fill()) return;
      }
      req.body = buffer.substr(0, length);
      buffer.erase(0, length);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      Reply reply = handler_(req);
      if (reply.hang) {
        // Wait for the client to give up (readable with EOF) or for the server to stop.
        while (waitReadable(fd)) {
          if (testing::receiveSome(fd, chunk, sizeof chunk) <= 0) return;
        }
        return;
      }
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
      for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
      if (!sendAll(fd, head)) return;
      if (req.method == "HEAD") continue;
      if (reply.cutAfter) {
        sendAll(fd, std::string_view(reply.body).substr(0, *reply.cutAfter));
        return;
      }
      if (!sendAll(fd, reply.body)) return;
    }
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::string host_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace marrowlight::dlnatest
