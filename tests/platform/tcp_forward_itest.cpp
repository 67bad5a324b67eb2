// Moving bytes between two TCP sockets inside the kernel, over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/tcp_forward.hpp"

namespace marrowlight::platform {
namespace {

// A connected pair of TCP sockets on 127.0.0.1.
struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    b = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
  }
  ~SocketPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

std::string readAll(int fd, std::size_t want) {
  std::string out;
  char buf[65536];
  while (out.size() < want) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The contract both ways of moving a body keep: splice inside the kernel (forwardSocket on Linux) and the copy
// through the process (forwardSocket elsewhere).
using Forward = util::Result<ForwardResult> (*)(std::intptr_t, std::intptr_t, std::int64_t, std::stop_token);
class ForwardContract : public ::testing::TestWithParam<Forward> {};
INSTANTIATE_TEST_SUITE_P(Both, ForwardContract, ::testing::Values(&forwardSocket, &forwardSocketByCopy),
                         [](const auto& info) { return info.index == 0 ? "forwardSocket" : "byCopy"; });

TEST_P(ForwardContract, MovesExactlyTheLimitAndReportsAnEarlyEnd) {
  const Forward forward = GetParam();
  SocketPair source, destination;
  std::string data(3 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::jthread writer([&] {
    ::send(source.a, data.data(), data.size(), MSG_NOSIGNAL);
    ::shutdown(source.a, SHUT_WR);
  });
  std::string received;
  std::jthread reader([&] { received = readAll(destination.b, 2 << 20); });
  auto moved = forward(source.b, destination.a, 2 << 20, std::stop_token());
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->moved, 2 << 20);
  EXPECT_FALSE(moved->sourceEnded);
  reader.join();
  EXPECT_EQ(received, data.substr(0, 2 << 20));

  // The rest, asking for more than there is: the source's end is reported with what was moved.
  std::string rest;
  std::jthread restReader([&] { rest = readAll(destination.b, 1 << 20); });
  auto tail = forward(source.b, destination.a, 5 << 20, std::stop_token());
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->moved, 1 << 20);
  EXPECT_TRUE(tail->sourceEnded);
  restReader.join();
  EXPECT_EQ(rest, data.substr(2 << 20));
}

TEST_P(ForwardContract, StopsWhenAskedAndFailsWhenTheDestinationIsGone) {
  const Forward forward = GetParam();
  SocketPair source, destination;
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  auto idle = forward(source.b, destination.a, -1, stop.get_token());
  ASSERT_FALSE(idle);
  EXPECT_TRUE(idle.error().is(util::ErrorKind::kCanceled));

  ::close(destination.b);
  destination.b = -1;
  std::string data(4 << 20, 'x');
  std::jthread writer([&] { ::send(source.a, data.data(), data.size(), MSG_NOSIGNAL); });
  auto broken =
      forward(source.b, destination.a, static_cast<std::int64_t>(data.size()), std::stop_token());
  EXPECT_FALSE(broken) << "writing to a closed peer must fail";
  ::shutdown(source.a, SHUT_RDWR);  // ends the writer's send, which nobody reads any more
}

std::string congestionControl(int fd) {
  char name[16] = {};
  socklen_t len = sizeof name;
  ::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len);
  return std::string(name, ::strnlen(name, sizeof name));
}

int notSentLowWater(int fd) {
  int value = -1;
  socklen_t len = sizeof value;
  ::getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, &len);
  return value;
}

// A renderer that reads slowly in small pieces while the source trickles: the pipe fills and drains in both
// orders, every byte arrives in order, and the destination's own settings come back afterwards.
TEST(ForwardSocket, SlowRendererAndTricklingSourceGetEveryByteAndSettingsComeBack) {
  SocketPair source, destination;
  const std::string before = congestionControl(destination.a);
  const int lowWaterBefore = notSentLowWater(destination.a);
  std::string data(6 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 3);
  std::jthread writer([&] {
    for (std::size_t at = 0; at < data.size(); at += 256 << 10) {
      ::send(source.a, data.data() + at, std::min<std::size_t>(256 << 10, data.size() - at), MSG_NOSIGNAL);
      if (at < (1 << 20)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::shutdown(source.a, SHUT_WR);
  });
  std::string received, duringTransfer;
  std::jthread reader([&] {
    char buf[8192];
    while (received.size() < data.size()) {
      if (received.size() > (2 << 20) && duringTransfer.empty())
        duringTransfer = congestionControl(destination.a);
      ssize_t n = ::recv(destination.b, buf, sizeof buf, 0);
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
      if (received.size() < (3 << 20)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto moved = forwardSocket(source.b, destination.a, -1, std::stop_token());
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->moved, static_cast<std::int64_t>(data.size()));
  EXPECT_TRUE(moved->sourceEnded);
  reader.join();
  EXPECT_TRUE(received == data) << "got " << received.size() << " bytes, not the same as sent";
  // A renderer on this machine is fed without pacing while the body moves.
  EXPECT_EQ(duringTransfer, "reno");
  EXPECT_EQ(congestionControl(destination.a), before);
  EXPECT_EQ(notSentLowWater(destination.a), lowWaterBefore);
}

// Reads exactly `want` bytes, giving up when nothing arrives for two seconds.
std::string readWithin(int fd, std::size_t want) {
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return readAll(fd, want);
}

// A source that sends a few bytes at a time, goes quiet and then sends fast again: every piece reaches the
// renderer on its own, without waiting for more to arrive behind it.
TEST(ForwardSocket, SmallPiecesFromASlowSourceArriveWithoutWaitingForMore) {
  SocketPair source, destination;
  util::Result<ForwardResult> moved = util::fail("not run");
  std::jthread relay([&] { moved = forwardSocket(source.b, destination.a, -1, std::stop_token()); });
  ::send(source.a, "hello", 5, MSG_NOSIGNAL);
  EXPECT_EQ(readWithin(destination.b, 5), "hello");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // quiet for a while
  ::send(source.a, "abc", 3, MSG_NOSIGNAL);
  EXPECT_EQ(readWithin(destination.b, 3), "abc");
  std::string burst(1 << 20, 'z');
  std::jthread writer([&] { ::send(source.a, burst.data(), burst.size(), MSG_NOSIGNAL); });
  EXPECT_EQ(readWithin(destination.b, burst.size()), burst);
  writer.join();
  ::send(source.a, "tail", 4, MSG_NOSIGNAL);
  EXPECT_EQ(readWithin(destination.b, 4), "tail");
  ::shutdown(source.a, SHUT_WR);
  relay.join();
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->moved, static_cast<std::int64_t>(5 + 3 + burst.size() + 4));
  EXPECT_TRUE(moved->sourceEnded);
}

// A source of many small packets (as a network card delivers them) fills the pipe's slots long before its
// bytes. A local stream socket keeps every write a packet of its own, so it stands in for that source here.
// While the renderer does not read, the relay must wait, not spin.
TEST(ForwardSocket, WaitsWithoutSpinningWhileAPipeOfSmallPacketsIsFull) {
  int local[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, local), 0);
  SocketPair destination;
  int small = 64 << 10;
  ::setsockopt(destination.b, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(destination.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string piece(200, 'p');
  constexpr int kPieces = 20000;
  std::jthread writer([&] {
    for (int i = 0; i < kPieces; ++i) ::send(local[0], piece.data(), piece.size(), MSG_NOSIGNAL);
    ::shutdown(local[0], SHUT_WR);
  });
  double relayCpu = 0;
  util::Result<ForwardResult> moved = util::fail("not run");
  std::jthread relay([&] {
    moved = forwardSocket(local[1], destination.a, -1, std::stop_token());
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    relayCpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the renderer reads nothing for a while
  std::string received = readWithin(destination.b, piece.size() * kPieces);
  relay.join();
  writer.join();
  ::close(local[0]);
  ::close(local[1]);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(received.size(), piece.size() * kPieces);
  EXPECT_LT(relayCpu, 0.3) << "the relay thread was busy while the renderer did not read";
}

}  // namespace
}  // namespace marrowlight::platform
