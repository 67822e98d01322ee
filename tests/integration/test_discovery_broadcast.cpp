// Broadcast discovery on a private segment: simulators and the scanner each in a network
// namespace of their own, joined by a bridge in yet another namespace, so no probe reaches
// the host's network. Needs root; skipped otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "integration/support/netns.hpp"
#include "integration/support/unit_sim.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "qiro/discovery.hpp"
#include "support/fake_window.hpp"
#include "unit/support/temp_dir.hpp"

namespace qiro {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;
using namespace std::string_literals;

class BroadcastSegment : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = test::netns_unavailable_reason()) GTEST_SKIP() << *reason;
    network_.emplace();
    // Two units on the standard ports, each in its own namespace, then the scanner.
    for (const char* mac : {"02:51:00:00:77:01", "02:51:00:00:77:02"}) {
      const auto& node = network_->add_node();
      sims_.push_back(std::make_unique<test::UnitSim>(
          std::vector<std::string>{"--quiet", "--mac", mac, "--mgmt-port", "6601", "--disc-port",
                                   "6602"},
          node.ns));
    }
    scanner_ = network_->add_node();
  }
  void TearDown() override {
    sims_.clear();  // the processes go before their namespaces
    network_.reset();
  }

  const test::NetnsNetwork::Node& unit(std::size_t i) const { return network_->nodes()[i]; }

  std::optional<test::NetnsNetwork> network_;
  std::vector<std::unique_ptr<test::UnitSim>> sims_;
  test::NetnsNetwork::Node scanner_;
};

TEST_F(BroadcastSegment, ScannerSeesItsOwnInterfaceOnly) {
  const std::string own = scanner_.address;
  const std::string broadcast = network_->broadcast_address();
  test::run_in_netns(scanner_.ns, [&] {
    EXPECT_THAT(get_local_ipv4_interfaces(), ElementsAre(IPv4Interface{own, 24}));
    EXPECT_THAT(get_broadcast_addresses(), Contains(BroadcastTarget{own, broadcast}));
    // No default route here: the private interface is chosen all the same.
    EXPECT_EQ(routed_ipv4_address(), std::nullopt);
    EXPECT_EQ(default_ipv4_interface(), (IPv4Interface{own, 24}));
  });
}

TEST_F(BroadcastSegment, BlockingScanFindsEveryUnit) {
  auto found = test::run_in_netns(scanner_.ns, [] { return discover_sync(2.2); });
  std::vector<std::pair<std::string, std::string>> units;
  for (const auto& u : found) units.emplace_back(u.mac, u.ip.value_or("-"));
  EXPECT_THAT(units, UnorderedElementsAre(std::pair{"02:51:00:00:77:01"s, unit(0).address},
                                          std::pair{"02:51:00:00:77:02"s, unit(1).address}));
  for (const auto& u : found) {
    EXPECT_EQ(u.from_ip, u.ip);
    EXPECT_EQ(u.config_port, 6601u);
  }
}

TEST_F(BroadcastSegment, ServiceFindsEveryUnit) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&] {
    test::NetnsThreadScope scope(scanner_.ns);
    io.run();
  });
  DiscoveryService service;  // broadcast mode on the standard port
  std::promise<std::size_t> both;
  bool fulfilled = false;
  service.add_listener(DiscoveryService::make_listener([&](const DiscoveryService::Snapshot& s) {
    if (s.size() == 2 && !fulfilled) {
      fulfilled = true;
      both.set_value(s.size());
    }
  }));
  asio::co_spawn(io, service.start(0.5), asio::use_future).get();
  auto result = both.get_future();
  const bool found_both = result.wait_for(3s) == std::future_status::ready;
  asio::co_spawn(io, service.stop(), asio::use_future).get();
  work.reset();
  loop.join();
  EXPECT_TRUE(found_both);
}

// A host on the segment answering with hundreds of fake units: the page's scan lists the
// real units and a few of the fake ones, the cache holds no more, and the page is told
// which sender was cut off.
TEST_F(BroadcastSegment, BridgeScanBoundsAFloodAndTellsThePage) {
  const auto& flooder = network_->add_node();
  sims_.push_back(std::make_unique<test::UnitSim>(
      std::vector<std::string>{"--quiet", "--mac", "02:51:00:00:88:00", "--announce-units", "300",
                               "--mgmt-port", "6601", "--disc-port", "6602"},
      flooder.ns));
  test::TempDir dir;
  app::ProtocolBridge bridge{dir.path() / "settings.json"};
  auto window = std::make_shared<test::FakeWindow>();
  bridge.set_window(window);

  const auto list =
      test::run_in_netns(scanner_.ns, [&] { return bridge.discover_devices(2.2, 6602); });
  std::size_t from_flooder = 0;
  for (const auto& unit : list) from_flooder += unit["from_ip"] == flooder.address ? 1 : 0;
  EXPECT_EQ(from_flooder, DISCOVERY_MAX_UNITS_PER_SENDER);
  EXPECT_EQ(list.size(), DISCOVERY_MAX_UNITS_PER_SENDER + 2);
  EXPECT_EQ(bridge.get_cached_devices().size(), list.size());

  const std::string prefix = "window.onDiscoveryFlood && window.onDiscoveryFlood(";
  std::vector<nlohmann::ordered_json> reports;
  for (const std::string& script : window->evaluated()) {
    if (script.rfind(prefix, 0) != 0) continue;
    reports.push_back(nlohmann::ordered_json::parse(
        script.substr(prefix.size(), script.size() - prefix.size() - 2)));
  }
  ASSERT_THAT(reports, ::testing::SizeIs(1));
  const auto& report = reports[0];
  EXPECT_EQ(report["per_sender_limit"], DISCOVERY_MAX_UNITS_PER_SENDER);
  ASSERT_EQ(report["senders"].size(), 1u);
  EXPECT_EQ(report["senders"][0]["address"], flooder.address);
  EXPECT_GT(report["senders"][0]["ignored"].get<std::size_t>(), 0u);
  EXPECT_EQ(report["ignored"], report["senders"][0]["ignored"]);
}

}  // namespace
}  // namespace qiro
