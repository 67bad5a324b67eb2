// TcpConnection and the relay's body move on Windows. Windows has no splice: forwardSocket copies through a
// buffer in the process, as forwardSocketByCopy does.
//
// Every send and receive here is overlapped I/O waited for in slices, not a call on a non-blocking socket:
// Windows cannot tell whether a socket it did not make is in non-blocking mode, so that mode could not be
// given back; overlapped calls work whatever the mode and change nothing. The renderer's socket belongs to
// the HTTP server, whose completion port must not see these calls (see Overlapped).
#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/tcp_forward.hpp"
#include "platform/windows/error_text.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform/windows/wide.hpp"
#include "platform/windows/winsock.hpp"

namespace marrowlight::platform {

namespace {

using windows::socketErrorText;
using windows::systemErrorText;

constexpr DWORD kPollSliceMs = 100;  // how often a blocked call looks at its stop token
constexpr std::size_t kCopyBytes = 256 << 10;

SOCKET socketOf(int fd) {
  return windows::toSocket(fd);
}

// What an overlapped call ended with.
struct Outcome {
  DWORD bytes = 0;
  DWORD error = 0;  // 0 when it succeeded
  bool stopped = false;
};

// One overlapped send or receive at a time on a socket, waited for in slices of kPollSliceMs so that a stop
// request ends it (the call is cancelled and its end awaited: the buffer is ours again on return).
class Overlapped {
 public:
  Overlapped() : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  Outcome receive(SOCKET socket, char* data, std::size_t size, const std::stop_token& stop) {
    return run(socket, false, data, size, stop);
  }
  Outcome send(SOCKET socket, const char* data, std::size_t size, const std::stop_token& stop) {
    return run(socket, true, const_cast<char*>(data), size, stop);
  }

 private:
  Outcome run(SOCKET socket, bool sending, char* data, std::size_t size, const std::stop_token& stop) {
    Outcome outcome;
    if (!event_) {
      outcome.error = ERROR_NOT_ENOUGH_MEMORY;
      return outcome;
    }
    ::ResetEvent(event_.get());
    OVERLAPPED overlapped{};
    // The low bit set keeps the completion off any completion port the socket is bound to (the HTTP
    // server's): that port would take it for one of its own operations. The event is signalled as usual.
    overlapped.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(event_.get()) | 1);
    WSABUF buffer{static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30)), data};
    DWORD flags = 0;
    const int rc = sending ? ::WSASend(socket, &buffer, 1, nullptr, 0, &overlapped, nullptr)
                           : ::WSARecv(socket, &buffer, 1, nullptr, &flags, &overlapped, nullptr);
    if (rc == SOCKET_ERROR && ::WSAGetLastError() != WSA_IO_PENDING) {
      outcome.error = static_cast<DWORD>(::WSAGetLastError());
      return outcome;
    }
    if (rc == SOCKET_ERROR) {
      while (::WaitForSingleObject(event_.get(), kPollSliceMs) == WAIT_TIMEOUT) {
        if (!stop.stop_requested()) continue;
        ::CancelIoEx(reinterpret_cast<HANDLE>(socket), &overlapped);
        ::WaitForSingleObject(event_.get(), INFINITE);
        outcome.stopped = true;
        break;
      }
    }
    if (!::WSAGetOverlappedResult(socket, &overlapped, &outcome.bytes, FALSE, &flags)) {
      outcome.error = static_cast<DWORD>(::WSAGetLastError());
    }
    return outcome;
  }

  windows::UniqueHandle event_;
};

// Waits until a non-blocking connect has finished (true) or `stop` is requested (false).
bool waitConnected(SOCKET socket, const std::stop_token& stop) {
  for (;;) {
    if (stop.stop_requested()) return false;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);  // Windows reports a failed connect here, not as writable
    timeval slice{0, static_cast<long>(kPollSliceMs * 1000)};
    if (::select(0, nullptr, &writable, &failed, &slice) != 0) return true;  // the caller reads SO_ERROR
  }
}

}  // namespace

util::Result<TcpConnection> TcpConnection::connect(const std::string& host, int port, std::stop_token stop) {
  const std::string service = std::to_string(port);
  if (int rc = windows::startWinsock(); rc != 0) {
    return util::fail("dial tcp " + host + ":" + service + ": start Winsock: " + systemErrorText(rc));
  }
  ADDRINFOW hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* found = nullptr;
  // The wide form: a host name is UTF-8 here, which the ANSI form would read in the system's code page.
  if (int rc = ::GetAddrInfoW(windows::widen(host).c_str(), windows::widen(service).c_str(), &hints, &found);
      rc != 0 || found == nullptr) {
    return util::fail("dial tcp " + host + ":" + service + ": " +
                      systemErrorText(static_cast<unsigned long>(rc)));
  }
  sockaddr_in addr{};
  std::memcpy(&addr, found->ai_addr, sizeof addr);
  ::FreeAddrInfoW(found);
  const SOCKET raw = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (raw == INVALID_SOCKET) return util::fail("socket: " + socketErrorText());
  // The header keeps an int: a SOCKET is a kernel handle, whose value Windows keeps within 32 bits.
  TcpConnection conn(static_cast<int>(windows::fromSocket(raw)));
  // Non-blocking only while connecting, so that `stop` can end the attempt.
  u_long nonBlocking = 1;
  if (::ioctlsocket(raw, FIONBIO, &nonBlocking) != 0) return util::fail("socket: " + socketErrorText());
  if (::connect(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) {
      return util::fail("dial tcp " + host + ":" + service + ": " + socketErrorText());
    }
    if (!waitConnected(raw, stop)) return util::fail(util::canceledError());
    int err = 0;
    int len = sizeof err;
    ::getsockopt(raw, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    if (err != 0) {
      return util::fail("dial tcp " + host + ":" + service + ": " +
                        systemErrorText(static_cast<unsigned long>(err)));
    }
  }
  nonBlocking = 0;
  ::ioctlsocket(raw, FIONBIO, &nonBlocking);
  BOOL one = TRUE;
  ::setsockopt(raw, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return conn;
}

TcpConnection::~TcpConnection() {
  if (fd_ != -1) ::closesocket(socketOf(fd_));
}

void TcpConnection::shutdown() {
  if (fd_ != -1) ::shutdown(socketOf(fd_), SD_BOTH);
}

util::Status TcpConnection::sendAll(std::string_view data, std::stop_token stop) {
  Overlapped io;
  while (!data.empty()) {
    Outcome sent = io.send(socketOf(fd_), data.data(), data.size(), stop);
    if (sent.stopped) return util::fail(util::canceledError());
    if (sent.error != 0) return util::fail("write tcp: " + systemErrorText(sent.error));
    if (sent.bytes == 0) return util::fail("write tcp: no progress");
    data.remove_prefix(sent.bytes);
  }
  return {};
}

util::Result<std::size_t> TcpConnection::receive(char* buffer, std::size_t size, std::stop_token stop) {
  Overlapped io;
  Outcome got = io.receive(socketOf(fd_), buffer, size, stop);
  if (got.stopped) return util::fail(util::canceledError());
  if (got.error != 0) return util::fail("read tcp: " + systemErrorText(got.error));
  return static_cast<std::size_t>(got.bytes);
}

util::Result<ForwardResult> forwardSocketByCopy(std::intptr_t fromHandle, std::intptr_t toHandle,
                                                std::int64_t limit, std::stop_token stop) {
  const SOCKET from = windows::toSocket(fromHandle);
  const SOCKET to = windows::toSocket(toHandle);
  auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBytes);
  Overlapped io;
  ForwardResult result;
  for (;;) {
    if (stop.stop_requested()) return util::fail(util::canceledError());
    std::int64_t wanted = static_cast<std::int64_t>(kCopyBytes);
    if (limit >= 0) wanted = std::min(wanted, limit - result.moved);
    if (wanted <= 0) return result;
    Outcome got = io.receive(from, buffer.get(), static_cast<std::size_t>(wanted), stop);
    if (got.stopped) return util::fail(util::canceledError());
    // A broken source ends the body early, as one that ended.
    if (got.error != 0 || got.bytes == 0) {
      result.sourceEnded = true;
      return result;
    }
    // A send completes once all of it is with the system (or fails); the loop is for safety only.
    for (DWORD sent = 0; sent < got.bytes;) {
      Outcome out = io.send(to, buffer.get() + sent, got.bytes - sent, stop);
      if (out.stopped) return util::fail(util::canceledError());
      if (out.error != 0) return util::fail("write tcp: " + systemErrorText(out.error));
      if (out.bytes == 0) return util::fail("write tcp: no progress");
      sent += out.bytes;
      result.moved += out.bytes;
    }
  }
}

util::Result<ForwardResult> forwardSocket(std::intptr_t from, std::intptr_t to, std::int64_t limit,
                                          std::stop_token stop) {
  return forwardSocketByCopy(from, to, limit, stop);
}

}  // namespace marrowlight::platform
