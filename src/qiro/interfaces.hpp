// The host's IPv4 interfaces as discovery and the local network query see them: the
// (interface address, broadcast target) pairs a scan sends from, and the default LAN interface.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qiro {

// ---- adapter enumeration ---------------------------------------------------------------

// One address of a network adapter as the platform reports it.
struct AdapterAddress {
  bool is_ipv4 = false;
  std::string address;               // dotted quad for IPv4, the platform's text otherwise
  std::optional<int> prefix_length;  // missing when the platform gave no netmask

  friend bool operator==(const AdapterAddress&, const AdapterAddress&) = default;
};

// One network adapter with its addresses, in the platform's order.
struct Adapter {
  std::string name;
  std::vector<AdapterAddress> addresses;

  friend bool operator==(const Adapter&, const Adapter&) = default;
};

using AdapterEnumerator = std::function<std::vector<Adapter>()>;
using RoutedAddressProbe = std::function<std::optional<std::string>()>;

// Lists the host's adapters with the platform's own calls (getifaddrs on POSIX,
// GetAdaptersAddresses on Windows). Throws std::system_error when the listing fails.
std::vector<Adapter> enumerate_platform_adapters();

// Replaces the host's adapter list (and, when given, its routed address) for the lifetime
// of the object, in every function below that takes no explicit source. Lets tests feed
// tables of adapters to discovery and to the local network query. Overrides nest; the
// previous source comes back on destruction. Install it before the code under test runs.
class ScopedHostNetwork {
 public:
  explicit ScopedHostNetwork(AdapterEnumerator adapters, RoutedAddressProbe routed = {});
  ~ScopedHostNetwork();
  ScopedHostNetwork(const ScopedHostNetwork&) = delete;
  ScopedHostNetwork& operator=(const ScopedHostNetwork&) = delete;

 private:
  AdapterEnumerator previous_adapters_;
  RoutedAddressProbe previous_routed_;
};

// The adapter list of the current source (an override, else the platform).
std::vector<Adapter> enumerate_adapters();

// ---- broadcast targets -----------------------------------------------------------------

// A probe destination and the local address whose socket sends to it ("0.0.0.0": the
// socket is bound to the wildcard address). Ordered by interface address, then target,
// character by character.
struct BroadcastTarget {
  std::string interface_address;
  std::string target;

  friend auto operator<=>(const BroadcastTarget&, const BroadcastTarget&) = default;
};

inline constexpr const char* ANY_IPV4_ADDRESS = "0.0.0.0";
inline constexpr const char* LIMITED_BROADCAST = "255.255.255.255";
inline constexpr const char* LINK_LOCAL_BROADCAST = "169.254.255.255";
// Prefix length assumed for an adapter address that comes without one.
inline constexpr int ASSUMED_PREFIX_LENGTH = 24;

// Every (interface, target) pair a broadcast scan uses, without duplicates, sorted: the two
// wildcard fallbacks (limited and link-local broadcast) plus, for each usable IPv4 address,
// its network's broadcast address and the limited broadcast. Never throws: a failing
// enumeration is logged as a warning and the pairs gathered so far are returned.
std::vector<BroadcastTarget> get_broadcast_addresses(const AdapterEnumerator& enumerate);
std::vector<BroadcastTarget> get_broadcast_addresses();

// ---- the host's interfaces -------------------------------------------------------------

// An IPv4 address with its prefix length.
struct IPv4Interface {
  std::string address;  // dotted quad
  int prefix_length = 32;

  // The network: the address with the host bits cleared, a slash and the prefix length
  // ("192.168.68.0/22" for 192.168.68.78/22).
  std::string network() const;
  // The network address alone ("192.168.68.0").
  std::string network_address() const;

  friend bool operator==(const IPv4Interface&, const IPv4Interface&) = default;
};

// The host's IPv4 interfaces in enumeration order, loopback (127.0.0.0/8) and link-local
// (169.254.0.0/16) left out. An address without a prefix length counts as a single host
// (/32). Throws std::system_error when the enumeration fails.
std::vector<IPv4Interface> get_local_ipv4_interfaces(const AdapterEnumerator& enumerate);
std::vector<IPv4Interface> get_local_ipv4_interfaces();

// Route probe target: the source address the host would use towards it is the address of
// the default route. Connecting a datagram socket sends nothing.
inline constexpr const char* ROUTE_PROBE_ADDRESS = "192.0.2.1";
inline constexpr std::uint16_t ROUTE_PROBE_PORT = 9;

// The host's source address for the default route, or nothing when there is no route.
// Throws std::system_error only when no UDP socket can be created.
std::optional<std::string> routed_ipv4_address();

// True when the address is not globally reachable by the IANA IPv4 special-purpose
// address registry; the shared address space 100.64.0.0/10 is not counted as private.
// Text that is not a dotted quad is not private.
bool is_private_ipv4(const std::string& address);

// The interface carrying the routed address, else the first private one, else nothing.
std::optional<IPv4Interface> select_default_ipv4_interface(
    const std::vector<IPv4Interface>& interfaces, const std::optional<std::string>& routed);

// select_default_ipv4_interface over the current source's interfaces and routed address.
std::optional<IPv4Interface> default_ipv4_interface();

}  // namespace qiro
