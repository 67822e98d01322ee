// Local interface selection: broadcast pairs, the host's interfaces and the default choice,
// fed with tables of fake adapters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

#include "qiro/interfaces.hpp"
#include "unit/support/log_capture.hpp"

namespace qiro {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Feeds hand-made adapter tables and throwing enumerators to the interface functions and compares
// the broadcast pairs, interfaces or default choice that come back. The tables go in either as an
// argument or through a ScopedHostNetwork, which serves the overloads that take no enumerator. The
// two tests at the end read the real host's adapters instead, so what they see depends on the
// machine.
AdapterAddress v4(std::string address, std::optional<int> prefix) {
  return AdapterAddress{true, std::move(address), prefix};
}

// The lambda owns the table and returns a copy at each call, so the enumerator can be called
// repeatedly and outlives the argument it was built from.
AdapterEnumerator adapters(std::vector<Adapter> table) {
  return [table = std::move(table)] { return table; };
}

const BroadcastTarget FALLBACK_LINK_LOCAL{"0.0.0.0", "169.254.255.255"};
const BroadcastTarget FALLBACK_LIMITED{"0.0.0.0", "255.255.255.255"};

struct BroadcastCase {
  const char* name;
  std::vector<AdapterAddress> addresses;
  std::vector<BroadcastTarget> extra;  // pairs besides the two fallbacks, sorted
};

TEST(BroadcastAddresses, FollowTheAddressRules) {
  const std::vector<BroadcastCase> cases = {
      {"loopback only", {v4("127.0.0.1", 8)}, {}},
      {"prefix 8",
       {v4("10.1.2.3", 8)},
       {{"10.1.2.3", "10.255.255.255"}, {"10.1.2.3", "255.255.255.255"}}},
      {"prefix 22 with host bits",
       {v4("192.168.68.78", 22)},
       {{"192.168.68.78", "192.168.71.255"}, {"192.168.68.78", "255.255.255.255"}}},
      {"prefix 32 gives nothing", {v4("192.168.1.9", 32)}, {}},
      {"prefix below 8 gives nothing", {v4("12.0.0.1", 7)}, {}},
      {"prefix 31 at the broadcast address gives only the limited broadcast",
       {v4("10.0.0.1", 31)},
       {{"10.0.0.1", "255.255.255.255"}}},
      {"prefix 31 at the network address",
       {v4("10.0.0.0", 31)},
       {{"10.0.0.0", "10.0.0.1"}, {"10.0.0.0", "255.255.255.255"}}},
      {"missing prefix counts as 24",
       {v4("172.20.5.6", std::nullopt)},
       {{"172.20.5.6", "172.20.5.255"}, {"172.20.5.6", "255.255.255.255"}}},
      {"link-local gets pairs",
       {v4("169.254.10.20", 16)},
       {{"169.254.10.20", "169.254.255.255"}, {"169.254.10.20", "255.255.255.255"}}},
      {"non-IPv4 and unreadable addresses are skipped",
       {AdapterAddress{false, "fe80::1", 64}, v4("not-an-address", 24), v4("10.9.8.7", 16)},
       {{"10.9.8.7", "10.9.255.255"}, {"10.9.8.7", "255.255.255.255"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BroadcastTarget> expected{FALLBACK_LINK_LOCAL, FALLBACK_LIMITED};
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    // The matcher compares order and length too, so a surplus, missing or misplaced pair fails the
    // row.
    EXPECT_THAT(get_broadcast_addresses(adapters({Adapter{"eth0", c.addresses}})),
                ElementsAreArray(expected));
  }
}

TEST(BroadcastAddresses, AreDeduplicatedAndSortedAcrossAdapters) {
  auto result = get_broadcast_addresses(adapters({
      Adapter{"wlan0", {v4("192.168.1.20", 24)}},
      Adapter{"eth0", {v4("10.0.0.5", 8), v4("192.168.1.20", 24)}},
      Adapter{"lo", {v4("127.0.0.1", 8)}},
  }));
  EXPECT_THAT(result, ElementsAre(FALLBACK_LINK_LOCAL, FALLBACK_LIMITED,
                                  BroadcastTarget{"10.0.0.5", "10.255.255.255"},
                                  BroadcastTarget{"10.0.0.5", "255.255.255.255"},
                                  BroadcastTarget{"192.168.1.20", "192.168.1.255"},
                                  BroadcastTarget{"192.168.1.20", "255.255.255.255"}));
}

TEST(BroadcastAddresses, FailedEnumerationKeepsFallbacksAndLogsAWarning) {
  qiro::test::LogCapture log("qiro.discovery");
  // The error must not reach the caller here: discovery can still send to the two fallback pairs,
  // and the log line is the trace that the adapters could not be read.
  auto result = get_broadcast_addresses([]() -> std::vector<Adapter> {
    throw std::system_error(EACCES, std::system_category(), "getifaddrs");
  });

  EXPECT_THAT(result, ElementsAre(FALLBACK_LINK_LOCAL, FALLBACK_LIMITED));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The reason is looked up from the same category as the thrown error, because its wording
  // differs between platforms.
  EXPECT_EQ(lines[0], "warning Failed to enumerate network adapters: getifaddrs: " +
                          std::system_category().message(EACCES));
}

TEST(LocalInterfaces, KeepEnumerationOrderWithoutLoopbackOrLinkLocal) {
  auto result = get_local_ipv4_interfaces(adapters({
      Adapter{"lo", {v4("127.0.0.1", 8), v4("127.1.2.3", 8)}},
      Adapter{"eth0", {AdapterAddress{false, "fe80::1", 64}, v4("192.168.68.78", 22)}},
      Adapter{"ll", {v4("169.254.10.20", 16)}},
      Adapter{"vpn", {v4("8.8.4.4", 32), v4("10.20.30.40", 8)}},
  }));
  EXPECT_THAT(result, ElementsAre(IPv4Interface{"192.168.68.78", 22}, IPv4Interface{"8.8.4.4", 32},
                                  IPv4Interface{"10.20.30.40", 8}));
}

// Unlike the broadcast list, this call has no fallback, so the exception lets a caller tell a
// failed enumeration from a host without usable interfaces.
TEST(LocalInterfaces, PassEnumerationErrorsOn) {
  EXPECT_THROW(get_local_ipv4_interfaces([]() -> std::vector<Adapter> {
                 throw std::system_error(ENOMEM, std::system_category(), "getifaddrs");
               }),
               std::system_error);
}

TEST(IPv4InterfaceNetwork, ClearsHostBits) {
  struct Case {
    IPv4Interface iface;
    const char* network;
  };
  // For prefix 22 the third mask byte is 252, and 68 & 252 is 68, which gives 192.168.68.0. Prefix
  // 0 is the edge to watch: shifting a 32-bit value by 32 is undefined in C++, so a mask made by
  // shifting needs its own case there.
  for (const Case& c : std::vector<Case>{{{"192.168.68.78", 22}, "192.168.68.0/22"},
                                         {{"10.20.30.40", 8}, "10.0.0.0/8"},
                                         {{"172.16.5.4", 32}, "172.16.5.4/32"},
                                         {{"1.2.3.4", 0}, "0.0.0.0/0"}}) {
    SCOPED_TRACE(c.iface.address);
    EXPECT_EQ(c.iface.network(), c.network);
  }
}

TEST(PrivateAddresses, FollowTheSpecialPurposeRegistry) {
  struct Case {
    const char* address;
    bool is_private;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", true},         {"172.16.0.1", true},    {"172.31.255.255", true},
      {"172.32.0.1", false},      {"192.168.1.1", true},   {"100.64.0.1", false},
      {"100.127.255.254", false}, {"0.1.2.3", true},       {"127.0.0.1", true},
      {"169.254.1.1", true},      {"192.0.0.5", true},     {"192.0.0.9", false},
      {"192.0.0.10", false},      {"192.0.0.170", true},   {"192.0.2.7", true},
      {"192.31.196.1", false},    {"192.175.48.1", false}, {"198.18.0.1", true},
      {"198.19.255.255", true},   {"198.20.0.1", false},   {"198.51.100.3", true},
      {"203.0.113.9", true},      {"240.0.0.1", true},     {"255.255.255.255", true},
      {"8.8.8.8", false},         {"224.0.0.1", false},    {"not an address", false},
      {"192.168.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_private_ipv4(c.address), c.is_private);
  }
}

TEST(DefaultInterface, PrefersTheRoutedAddressThenTheFirstPrivate) {
  const IPv4Interface docker{"172.17.0.1", 16};
  const IPv4Interface lan{"192.168.68.78", 22};
  const IPv4Interface cgnat{"100.64.3.4", 10};
  const IPv4Interface public_addr{"81.2.69.160", 24};
  struct Case {
    const char* name;
    std::vector<IPv4Interface> interfaces;
    std::optional<std::string> routed;
    std::optional<IPv4Interface> expected;
  };
  const std::vector<Case> cases = {
      {"routed LAN beats an earlier private adapter", {docker, lan}, "192.168.68.78", lan},
      {"no route: first private", {cgnat, public_addr, docker, lan}, std::nullopt, docker},
      {"route to an unknown address: first private", {public_addr, lan}, "10.9.9.9", lan},
      {"public chosen when it carries the route",
       {docker, public_addr},
       "81.2.69.160",
       public_addr},
      {"public without the route", {public_addr}, std::nullopt, std::nullopt},
      {"shared address space is not private", {cgnat}, std::nullopt, std::nullopt},
      {"empty list", {}, "192.168.68.78", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(select_default_ipv4_interface(c.interfaces, c.routed), c.expected);
  }
}

TEST(DefaultInterface, UsesTheInstalledHostNetwork) {
  {
    // Each block holds its own ScopedHostNetwork, which is destroyed at the closing brace before
    // the next one is built.
    ScopedHostNetwork host(adapters({Adapter{"lo", {v4("127.0.0.1", 8)}}}),
                           [] { return std::optional<std::string>{}; });
    EXPECT_EQ(default_ipv4_interface(), std::nullopt);
    EXPECT_THAT(get_broadcast_addresses(), ElementsAre(FALLBACK_LINK_LOCAL, FALLBACK_LIMITED));
  }
  {
    // docker0 is private and comes first, so it would win without a route; the routed address
    // makes eth0 win, and the prefix 24 comes from the table.
    ScopedHostNetwork host(adapters({Adapter{"docker0", {v4("172.17.0.1", 16)}},
                                     Adapter{"eth0", {v4("81.2.69.160", 24)}}}),
                           [] { return std::optional<std::string>{"81.2.69.160"}; });
    EXPECT_EQ(default_ipv4_interface(), (IPv4Interface{"81.2.69.160", 24}));
  }
  {
    ScopedHostNetwork host([]() -> std::vector<Adapter> {
      throw std::system_error(EPERM, std::system_category(), "getifaddrs");
    });
    // A failed enumeration must surface as the exception and not as an empty result, which already
    // means that no interface qualifies.
    EXPECT_THROW(default_ipv4_interface(), std::system_error);
  }
}

TEST(HostNetwork, PlatformEnumerationFindsLoopback) {
  // Every host has a loopback adapter; its IPv4 address comes with prefix 8.
  bool found = false;
  for (const Adapter& adapter : enumerate_platform_adapters()) {
    for (const AdapterAddress& address : adapter.addresses) {
      if (address.is_ipv4 && address.address == "127.0.0.1") {
        found = true;
        // The prefix is optional, so a loopback address reported without one fails this check as
        // well.
        EXPECT_EQ(address.prefix_length, 8);
      }
    }
  }
  EXPECT_TRUE(found);
}

TEST(HostNetwork, RoutedAddressIsALocalAddressOrAbsent) {
  auto routed = routed_ipv4_address();
  // Having no route is a valid state of a host, so the test is skipped, not failed. The skip also
  // returns here, which is why routed can be dereferenced below.
  if (!routed) GTEST_SKIP() << "this host has no default route";
  bool local = false;
  for (const Adapter& adapter : enumerate_platform_adapters()) {
    for (const AdapterAddress& address : adapter.addresses) local |= address.address == *routed;
  }
  EXPECT_TRUE(local) << *routed << " is not an address of this host";
}

}  // namespace
}  // namespace qiro
