/*
 * Lists the IPv4 unicast addresses of the Windows adapters. GetAdaptersAddresses fills one raw
 * buffer with linked structures, which listIPv4Addresses walks adapter by adapter, copying each
 * address into an item of its own. Masks are computed from prefix lengths, and broadcast support
 * is judged by link type.
 */
#include <fmt/format.h>

#include <memory>
#include <vector>

#include "platform/network.hpp"
#include "platform/windows/error_text.hpp"
#include "platform/windows/wide.hpp"
#include "platform/windows/win32.hpp"

// clang-format off: after windows.h and Winsock 2, whose types they use
#include <iphlpapi.h>
#include <ipifcons.h>
// clang-format on

namespace marrowlight::platform {

using util::fail;
using util::Result;

namespace {

// Host-order mask with the top `prefixLength` bits set: 24 shifts by 8 and gives 0xffffff00, which
// is 255.255.255.0. Zero is handled apart because shifting a 32-bit value by 32 is undefined;
// lengths above 32 would wrap the subtraction.
std::uint32_t maskOfPrefix(unsigned prefixLength) {
  if (prefixLength == 0) return 0;
  if (prefixLength >= 32) return 0xffffffffu;
  return 0xffffffffu << (32 - prefixLength);
}

// The link types that carry broadcast, as Windows itself treats them.
bool supportsBroadcast(IFTYPE type) {
  return type == IF_TYPE_ETHERNET_CSMACD || type == IF_TYPE_IEEE80211 || type == IF_TYPE_ISO88025_TOKENRING ||
         type == IF_TYPE_IEEE1394 || type == IF_TYPE_ATM;
}

// The adapter list, grown until it fits (adapters may come and go between the calls).
Result<std::unique_ptr<char[]>> adapterList() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto buffer = std::make_unique<char[]>(size);
    // On ERROR_BUFFER_OVERFLOW the call stores the size it needs in `size`, so the next attempt
    // allocates that much.
    ULONG rc = ::GetAdaptersAddresses(AF_INET, kFlags, nullptr,
                                      reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
    if (rc == ERROR_SUCCESS) return buffer;
    // No addresses is a success with a null buffer, which makes the caller's loop end at once with
    // an empty result.
    if (rc == ERROR_NO_DATA) return std::unique_ptr<char[]>();
    if (rc != ERROR_BUFFER_OVERFLOW) return fail("list network adapters: " + windows::systemErrorText(rc));
  }
  return fail("list network adapters: the list keeps growing");
}

}  // namespace

Result<std::vector<InterfaceAddress>> listIPv4Addresses() {
  // Holds the buffer that the adapter structures, their names and socket addresses point into, so
  // it must outlive the loops below.
  auto list = adapterList();
  if (!list) return fail(list.error());
  std::vector<InterfaceAddress> result;
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(list->get()); adapter != nullptr;
       adapter = adapter->Next) {
    for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const sockaddr* address = unicast->Address.lpSockaddr;
      if (address == nullptr || address->sa_family != AF_INET) continue;
      InterfaceAddress item;
      // The name the user sees ("Ethernet", "Wi-Fi"), not the adapter's GUID.
      item.name =
          adapter->FriendlyName != nullptr ? windows::narrow(adapter->FriendlyName) : adapter->AdapterName;
      item.address = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
      item.netmask = maskOfPrefix(unicast->OnLinkPrefixLength);
      item.up = adapter->OperStatus == IfOperStatusUp;
      item.loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      // The system flag is negative: multicast counts as supported unless it is set.
      item.multicast = (adapter->Flags & IP_ADAPTER_NO_MULTICAST) == 0;
      item.broadcast = supportsBroadcast(adapter->IfType);
      result.push_back(std::move(item));
    }
  }
  return result;
}

// The top byte needs no mask, since shifting the unsigned 32-bit value by 24 leaves only that
// byte.
std::string ipv4ToString(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xffu, (address >> 8) & 0xffu,
                     address & 0xffu);
}

}  // namespace marrowlight::platform
