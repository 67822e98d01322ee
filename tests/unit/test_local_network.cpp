// The local network query of the bridge over a host network fed by the test: the chosen
// interface, its network and the manual address prefix, and the two failures.
#include <gtest/gtest.h>

#include <system_error>

#include "protocol_bridge/protocol_bridge.hpp"
#include "unit/support/temp_dir.hpp"

namespace qiro::app {
namespace {

// Builds an adapter with exactly one address entry. The strings are taken by value and moved into
// the result.
qiro::Adapter adapter(std::string name, std::string address, std::optional<int> prefix) {
  return {std::move(name), {{true, std::move(address), prefix}}};
}

class LocalNetwork : public ::testing::Test {
 protected:
  // The directory is declared before the bridge because members are destroyed in reverse order: it
  // must outlive the bridge whose settings path lies inside it.
  qiro::test::TempDir dir;
  ProtocolBridge bridge{dir.path() / "settings.json"};
};

TEST_F(LocalNetwork, DescribesTheDefaultInterface) {
  struct Case {
    std::string address;
    int prefix;
    Json expected;
  };
  const Case cases[] = {
      {"10.20.30.40", 8,
       Json{{"success", true},
            {"address", "10.20.30.40"},
            {"network", "10.0.0.0/8"},
            {"ip_prefix", "10.20.30."}}},
      {"192.168.68.78", 22,
       Json{{"success", true},
            {"address", "192.168.68.78"},
            {"network", "192.168.68.0/22"},
            {"ip_prefix", "192.168.68."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // The first function lists the adapters and the second gives the default route's address.
    // Loopback comes first in the list, so simply taking the first adapter would fail.
    qiro::ScopedHostNetwork host(
        [&] {
          return std::vector<qiro::Adapter>{adapter("lo", "127.0.0.1", 8),
                                            adapter("eth0", c.address, c.prefix)};
        },
        [&] { return std::optional<std::string>(c.address); });
    EXPECT_EQ(bridge.get_local_network(), c.expected);
  }
}

TEST_F(LocalNetwork, ReportsNoNetworkAndUnreadableInterfaces) {
  {
    // Only loopback and link-local: nothing usable.
    qiro::ScopedHostNetwork host(
        [] {
          return std::vector<qiro::Adapter>{adapter("lo", "127.0.0.1", 8),
                                            adapter("eth0", "169.254.3.4", 16)};
        },
        [] { return std::optional<std::string>(); });
    EXPECT_EQ(bridge.get_local_network(),
              (Json{{"success", false}, {"error", "[Error 507] No local IPv4 network found"}}));
  }
  {
    // A public address without a default route.
    qiro::ScopedHostNetwork host(
        [] { return std::vector<qiro::Adapter>{adapter("eth0", "8.8.4.4", 24)}; },
        [] { return std::optional<std::string>(); });
    EXPECT_EQ(bridge.get_local_network()["error"], "[Error 507] No local IPv4 network found");
  }
  {
    // The return type is spelled out because a body that only throws would be deduced as void.
    qiro::ScopedHostNetwork host(
        []() -> std::vector<qiro::Adapter> {
          throw std::system_error(std::make_error_code(std::errc::permission_denied), "getifaddrs");
        },
        [] { return std::optional<std::string>(); });
    Json result = bridge.get_local_network();
    // Exactly two members: a failed query must not carry address or network as well.
    EXPECT_EQ(result.size(), 2u);
    EXPECT_EQ(result["success"], false);
    // The expected text is built from an equal system_error, since the wording of what() depends
    // on the platform.
    EXPECT_EQ(
        result["error"],
        std::string("[Error 506] Failed to read local network interfaces: ") +
            std::system_error(std::make_error_code(std::errc::permission_denied), "getifaddrs")
                .what());
  }
}

// The cut is made on the text of the address, not on its network: /30 would leave only four
// addresses, yet the prefix still covers all of 172.16.5.
TEST(ManualIpPrefix, KeepsTheFirstThreePartsWhateverThePrefixLength) {
  EXPECT_EQ(ProtocolBridge::manual_ip_prefix({"192.168.68.78", 22}), "192.168.68.");
  EXPECT_EQ(ProtocolBridge::manual_ip_prefix({"10.20.30.40", 8}), "10.20.30.");
  EXPECT_EQ(ProtocolBridge::manual_ip_prefix({"172.16.5.1", 30}), "172.16.5.");
}

}  // namespace
}  // namespace qiro::app
