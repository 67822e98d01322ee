// Broadcast targets, the host's IPv4 interfaces and the default interface choice. The
// adapter listing itself is in platform/interfaces-<platform>.cpp.
#include "qiro/interfaces.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "qiro/exceptions.hpp"
#include "qiro/ipv4.hpp"
#include "qiro/logging.hpp"
#include "qiro/socket.hpp"

namespace qiro {
namespace {

std::shared_ptr<spdlog::logger> logger() { return module_logger("qiro.discovery"); }

// The installed override of the host's network, if any.
struct HostNetworkSource {
  std::mutex mutex;  // guards adapters and routed
  AdapterEnumerator adapters;
  RoutedAddressProbe routed;
};

// The function-local static is built on the first call, and the language makes that initialisation
// thread-safe. Callers still have to hold the mutex while they touch either function object.
HostNetworkSource& source() {
  static HostNetworkSource instance;
  return instance;
}

// Out-of-range lengths are clamped to an empty or a full mask. The zero case also avoids a shift
// by 32, which is undefined for a 32-bit value. A length of 22 shifts by 10 and gives 0xFFFFFC00,
// or 255.255.252.0.
std::uint32_t netmask_of(int prefix_length) {
  if (prefix_length <= 0) return 0;
  if (prefix_length >= 32) return 0xFFFFFFFFu;
  return 0xFFFFFFFFu << (32 - prefix_length);
}

std::uint32_t parse_or_throw(const std::string& text) {
  auto value = dotted_quad_value(text);
  if (!value) throw InvalidValueError("Invalid IPv4 address: " + text);
  return *value;
}

// Only the address is masked, so network must already have its host bits cleared; otherwise
// nothing would match.
bool in_block(std::uint32_t address, std::uint32_t network, int prefix_length) {
  return (address & netmask_of(prefix_length)) == network;
}

// The IANA IPv4 Special-Purpose Address Registry: every block with its "globally
// reachable" flag. A more specific block overrides the one containing it (192.0.0.9/32
// inside the non-reachable 192.0.0.0/24, for example).
struct SpecialBlock {
  std::uint32_t network;
  int prefix_length;
  bool globally_reachable;
};

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

constexpr std::array<SpecialBlock, 24> SPECIAL_PURPOSE_BLOCKS{{
    {ip(0, 0, 0, 0), 8, false},           // "this network"
    {ip(0, 0, 0, 0), 32, false},          // "this host on this network"
    {ip(10, 0, 0, 0), 8, false},          // private use
    {ip(100, 64, 0, 0), 10, false},       // shared address space
    {ip(127, 0, 0, 0), 8, false},         // loopback
    {ip(169, 254, 0, 0), 16, false},      // link local
    {ip(172, 16, 0, 0), 12, false},       // private use
    {ip(192, 0, 0, 0), 24, false},        // IETF protocol assignments
    {ip(192, 0, 0, 0), 29, false},        // IPv4 service continuity prefix
    {ip(192, 0, 0, 8), 32, false},        // IPv4 dummy address
    {ip(192, 0, 0, 9), 32, true},         // port control protocol anycast
    {ip(192, 0, 0, 10), 32, true},        // traversal using relays around NAT anycast
    {ip(192, 0, 0, 170), 32, false},      // NAT64/DNS64 discovery
    {ip(192, 0, 0, 171), 32, false},      // NAT64/DNS64 discovery
    {ip(192, 0, 2, 0), 24, false},        // documentation (TEST-NET-1)
    {ip(192, 31, 196, 0), 24, true},      // AS112-v4
    {ip(192, 52, 193, 0), 24, true},      // AMT
    {ip(192, 168, 0, 0), 16, false},      // private use
    {ip(192, 175, 48, 0), 24, true},      // direct delegation AS112 service
    {ip(198, 18, 0, 0), 15, false},       // benchmarking
    {ip(198, 51, 100, 0), 24, false},     // documentation (TEST-NET-2)
    {ip(203, 0, 113, 0), 24, false},      // documentation (TEST-NET-3)
    {ip(240, 0, 0, 0), 4, false},         // reserved
    {ip(255, 255, 255, 255), 32, false},  // limited broadcast
}};

constexpr SpecialBlock SHARED_ADDRESS_SPACE{ip(100, 64, 0, 0), 10, false};

}  // namespace

std::vector<Adapter> enumerate_adapters() {
  AdapterEnumerator override_fn;
  {
    // The function object is copied under the lock and called after its release. An enumerator may
    // therefore use this module itself without deadlocking, and a slow listing does not block
    // other threads.
    std::lock_guard lock(source().mutex);
    override_fn = source().adapters;
  }
  return override_fn ? override_fn() : enumerate_platform_adapters();
}

ScopedHostNetwork::ScopedHostNetwork(AdapterEnumerator adapters, RoutedAddressProbe routed) {
  std::lock_guard lock(source().mutex);
  // Both sources are swapped under one lock. An omitted routed probe still replaces an outer one
  // with an empty function, so the routed address then comes from the system.
  previous_adapters_ = std::exchange(source().adapters, std::move(adapters));
  previous_routed_ = std::exchange(source().routed, std::move(routed));
}

// Puts back what the constructor saved, whatever is installed now, so nested overrides must end in
// reverse order of their creation.
ScopedHostNetwork::~ScopedHostNetwork() {
  std::lock_guard lock(source().mutex);
  source().adapters = std::move(previous_adapters_);
  source().routed = std::move(previous_routed_);
}

std::vector<BroadcastTarget> get_broadcast_addresses(const AdapterEnumerator& enumerate) {
  std::set<BroadcastTarget> pairs{{ANY_IPV4_ADDRESS, LIMITED_BROADCAST},
                                  {ANY_IPV4_ADDRESS, LINK_LOCAL_BROADCAST}};
  try {
    for (const Adapter& adapter : enumerate()) {
      for (const AdapterAddress& entry : adapter.addresses) {
        if (!entry.is_ipv4 || entry.address.starts_with("127.")) continue;
        const int prefix = entry.prefix_length.value_or(ASSUMED_PREFIX_LENGTH);
        if (entry.prefix_length && (prefix >= 32 || prefix < 8)) continue;
        try {
          const std::uint32_t address = parse_or_throw(entry.address);
          const std::uint32_t broadcast = address | ~netmask_of(prefix);
          if (broadcast != address) pairs.insert({entry.address, dotted_quad_text(broadcast)});
          pairs.insert({entry.address, LIMITED_BROADCAST});
        } catch (const InvalidValueError&) {
          // An address the platform reported in a form we cannot read: skip that one only.
        }
      }
    }
  } catch (const std::exception& e) {
    logger()->warn("Failed to enumerate network adapters: {}", e.what());
  }
  return {pairs.begin(), pairs.end()};
}

std::vector<BroadcastTarget> get_broadcast_addresses() {
  return get_broadcast_addresses(enumerate_adapters);
}

std::string IPv4Interface::network_address() const {
  auto value = dotted_quad_value(address);
  if (!value) return address;
  return dotted_quad_text(*value & netmask_of(prefix_length));
}

std::string IPv4Interface::network() const {
  return network_address() + '/' + std::to_string(prefix_length);
}

std::vector<IPv4Interface> get_local_ipv4_interfaces(const AdapterEnumerator& enumerate) {
  constexpr std::uint32_t LOOPBACK = ip(127, 0, 0, 0);
  constexpr std::uint32_t LINK_LOCAL = ip(169, 254, 0, 0);
  std::vector<IPv4Interface> result;
  for (const Adapter& adapter : enumerate()) {
    for (const AdapterAddress& entry : adapter.addresses) {
      if (!entry.is_ipv4) continue;
      auto value = dotted_quad_value(entry.address);
      const int prefix = entry.prefix_length.value_or(32);
      if (!value || prefix < 0 || prefix > 32) continue;
      if (in_block(*value, LOOPBACK, 8) || in_block(*value, LINK_LOCAL, 16)) continue;
      result.push_back(IPv4Interface{entry.address, prefix});
    }
  }
  return result;
}

std::vector<IPv4Interface> get_local_ipv4_interfaces() {
  return get_local_ipv4_interfaces(enumerate_adapters);
}

std::optional<std::string> routed_ipv4_address() {
  RoutedAddressProbe override_fn;
  {
    std::lock_guard lock(source().mutex);
    override_fn = source().routed;
  }
  // An override's answer is final: when it returns nothing, the system route is not consulted.
  if (override_fn) return override_fn();

  net::Socket probe = net::Socket::udp();
  try {
    // Connecting makes the system choose a route and bind a source address, which is read back
    // below. A failure here is taken as having no route.
    probe.connect_datagram(ROUTE_PROBE_ADDRESS, ROUTE_PROBE_PORT);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::string local = probe.local_endpoint().ip;
  if (local == ANY_IPV4_ADDRESS) return std::nullopt;
  return local;
}

bool is_private_ipv4(const std::string& address) {
  auto value = dotted_quad_value(address);
  if (!value) return false;
  const SpecialBlock* best = nullptr;
  auto consider = [&](const SpecialBlock& block) {
    if (in_block(*value, block.network, block.prefix_length) &&
        (best == nullptr || block.prefix_length > best->prefix_length)) {
      best = &block;
    }
  };
  for (const SpecialBlock& block : SPECIAL_PURPOSE_BLOCKS) consider(block);
  if (best == nullptr || best->globally_reachable) return false;
  return !in_block(*value, SHARED_ADDRESS_SPACE.network, SHARED_ADDRESS_SPACE.prefix_length);
}

std::optional<IPv4Interface> select_default_ipv4_interface(
    const std::vector<IPv4Interface>& interfaces, const std::optional<std::string>& routed) {
  // The match is by exact text and comes before the private check, so a public address carrying
  // the default route is chosen over a private one. A routed address absent from the list falls
  // through to the loop below.
  if (routed) {
    for (const IPv4Interface& iface : interfaces) {
      if (iface.address == *routed) return iface;
    }
  }
  for (const IPv4Interface& iface : interfaces) {
    if (is_private_ipv4(iface.address)) return iface;
  }
  return std::nullopt;
}

std::optional<IPv4Interface> default_ipv4_interface() {
  // A failed enumeration throws before the route is probed. The two calls lock the source
  // separately, so an override must not change between them if both answers are to describe the
  // same network.
  auto interfaces = get_local_ipv4_interfaces();
  auto routed = routed_ipv4_address();
  return select_default_ipv4_interface(interfaces, routed);
}

}  // namespace qiro
