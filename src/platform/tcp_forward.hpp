// Plain TCP for the media relay's fast path: a connection to an HTTP origin, and moving a body from one
// socket to another inside the kernel where the system allows it (Linux: splice through a pipe), so relayed
// media is never copied through the process.
// Thread safety: shutdown() may be called from any thread while another thread sends or receives.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace marrowlight::platform {

class TcpConnection {
 public:
  // Connects to `host` (a name or an IPv4 address) and `port`, IPv4 only. `stop` aborts the attempt.
  static util::Result<TcpConnection> connect(const std::string& host, int port, std::stop_token stop);
  TcpConnection(TcpConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TcpConnection& operator=(TcpConnection&&) = delete;
  TcpConnection(const TcpConnection&) = delete;
  ~TcpConnection();

  util::Status sendAll(std::string_view data, std::stop_token stop);
  // Reads what is there (at least one byte), 0 at the end of the stream.
  util::Result<std::size_t> receive(char* buffer, std::size_t size, std::stop_token stop);
  // Ends both directions at once; blocked calls return.
  void shutdown();
  std::intptr_t handle() const { return fd_; }

 private:
  explicit TcpConnection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct ForwardResult {
  std::int64_t moved = 0;
  bool sourceEnded = false;  // the source reached its end before `limit`
};

// Moves up to `limit` bytes (all until the source ends when `limit` < 0) from socket `from` to socket `to`.
// Fails when writing to `to` fails or `stop` is requested; a source that ends early is reported, not failed.
// While it runs, `to` keeps little unsent data and, when its peer is on this machine, unpaced congestion
// control; `from` wakes the relay in larger steps while it sends fast. Both sockets get their settings back.
util::Result<ForwardResult> forwardSocket(std::intptr_t from, std::intptr_t to, std::int64_t limit,
                                          std::stop_token stop);

// The same contract through a buffer in the process (read, then write): forwardSocket where the system moves
// nothing inside the kernel, and on Linux for sockets splice refuses. Changes no socket setting but the
// blocking mode, which comes back.
util::Result<ForwardResult> forwardSocketByCopy(std::intptr_t from, std::intptr_t to, std::int64_t limit,
                                                std::stop_token stop);

}  // namespace marrowlight::platform
