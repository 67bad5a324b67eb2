// The parts of UdpSocket that are the same on every system (the handle is -1 when closed).
#include "platform/udp.hpp"

#include <utility>

namespace marrowlight::platform {

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  close();
}

}  // namespace marrowlight::platform
