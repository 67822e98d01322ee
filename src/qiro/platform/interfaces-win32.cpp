// Adapter listing on Windows: GetAdaptersAddresses with the unicast addresses of every
// adapter and their on-link prefix lengths.
// iphlpapi.h needs the types of the Winsock headers, so they come first (in a block of their
// own, which keeps the include sorting from reordering them).
#include "qiro/platform/winsock.hpp"

#include <iphlpapi.h>

#include <string>
#include <system_error>
#include <vector>

#include "qiro/interfaces.hpp"
#include "qiro/wide_text.hpp"

namespace qiro {
std::vector<Adapter> enumerate_platform_adapters() {
  constexpr ULONG FLAGS =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The adapter list can grow between the size query and the call: retry a few times.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, FLAGS, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return {};
  if (rc != NO_ERROR) {
    throw std::system_error(static_cast<int>(rc), std::system_category(), "GetAdaptersAddresses");
  }

  std::vector<Adapter> adapters;
  for (auto* entry = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); entry != nullptr;
       entry = entry->Next) {
    Adapter adapter;
    adapter.name = utf8_from_wide(entry->FriendlyName != nullptr ? entry->FriendlyName : L"");
    for (auto* unicast = entry->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      const sockaddr* addr = unicast->Address.lpSockaddr;
      if (addr == nullptr) continue;
      AdapterAddress address;
      char text[INET6_ADDRSTRLEN] = {};
      if (addr->sa_family == AF_INET) {
        address.is_ipv4 = true;
        const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        address.prefix_length = static_cast<int>(unicast->OnLinkPrefixLength);
      } else if (addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      } else {
        continue;
      }
      address.address = text;
      adapter.addresses.push_back(std::move(address));
    }
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

}  // namespace qiro
