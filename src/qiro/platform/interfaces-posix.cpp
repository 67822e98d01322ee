// Adapter listing on Linux and macOS: getifaddrs, grouped by adapter name in the order the
// system lists them.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <memory>
#include <system_error>

#include "qiro/interfaces.hpp"

namespace qiro {
namespace {

// Leading one bits of a netmask in network byte order.
int prefix_of(const sockaddr* netmask) {
  const auto* mask = reinterpret_cast<const sockaddr_in*>(netmask);
  return std::countl_one(static_cast<std::uint32_t>(ntohl(mask->sin_addr.s_addr)));
}

}  // namespace

std::vector<Adapter> enumerate_platform_adapters() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    throw std::system_error(errno, std::system_category(), "getifaddrs");
  }
  // Frees the list on every later exit, including an exception; the entries must not be used after
  // that.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);

  std::vector<Adapter> adapters;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // The system may list an adapter without an address, so this must precede the read of
    // sa_family.
    if (entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    // An adapter with neither an IPv4 nor an IPv6 address therefore does not appear in the result.
    if (family != AF_INET && family != AF_INET6) continue;

    AdapterAddress address;
    char text[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET) {
      address.is_ipv4 = true;
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      // IPv6 addresses keep the default prefix_length.
      if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET) {
        address.prefix_length = prefix_of(entry->ifa_netmask);
      }
    } else {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
    address.address = text;

    const std::string name = entry->ifa_name != nullptr ? entry->ifa_name : "";
    // An adapter has one entry per address, so earlier ones are searched by name. The pointer is
    // used before the vector can grow again and move its elements.
    Adapter* adapter = nullptr;
    for (Adapter& known : adapters) {
      if (known.name == name) adapter = &known;
    }
    if (adapter == nullptr) adapter = &adapters.emplace_back(Adapter{name, {}});
    adapter->addresses.push_back(std::move(address));
  }
  return adapters;
}

}  // namespace qiro
