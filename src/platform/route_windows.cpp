#include <cstring>

#include "platform/network.hpp"
#include "platform/windows/error_text.hpp"
#include "platform/windows/wide.hpp"
#include "platform/windows/winsock.hpp"

namespace marrowlight::platform {

util::Result<std::string> localAddressTowards(const std::string& host) {
  if (int rc = windows::startWinsock(); rc != 0)
    return util::fail("start Winsock: " + windows::systemErrorText(rc));
  // A numeric address or a host name, resolved to IPv4 only.
  ADDRINFOW hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  ADDRINFOW* found = nullptr;
  // The wide form: a host name is UTF-8 here, which the ANSI form would read in the system's code page.
  if (int rc = ::GetAddrInfoW(windows::widen(host).c_str(), L"9", &hints, &found);
      rc != 0 || found == nullptr) {
    return util::fail("resolve " + host + ": " + windows::systemErrorText(static_cast<unsigned long>(rc)));
  }
  sockaddr_in target{};
  std::memcpy(&target, found->ai_addr, sizeof target);
  ::FreeAddrInfoW(found);
  const SOCKET socket =
      ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return util::fail("socket: " + windows::socketErrorText());
  struct Closer {
    SOCKET socket;
    ~Closer() { ::closesocket(socket); }
  } closer{socket};
  // Connecting a UDP socket sends nothing: it only picks the route, and with it the local address.
  if (::connect(socket, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    return util::fail("dial udp4 " + host + ":9: " + windows::socketErrorText());
  }
  sockaddr_in local{};
  int len = sizeof local;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_addr.s_addr == 0) {
    return util::fail("no local address towards " + host);
  }
  return ipv4ToString(ntohl(local.sin_addr.s_addr));
}

}  // namespace marrowlight::platform
