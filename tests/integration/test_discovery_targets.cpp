// Target scans across a router: the scanner and one unit on one segment, a router namespace
// joining it to a second segment with two more units. The broadcast scan reaches only its own
// segment; a scan of targets reaches the units behind the router and fills the same cache.
// Needs root; skipped otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "integration/support/netns.hpp"
#include "integration/support/unit_sim.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "qiro/discovery.hpp"
#include "support/child_process.hpp"
#include "support/fake_window.hpp"
#include "unit/support/temp_dir.hpp"

namespace qiro {
namespace {

using ::testing::UnorderedElementsAre;
using Json = nlohmann::ordered_json;

void must(const std::vector<std::string>& argv) {
  const test::CommandResult result = test::run_command(argv);
  if (result.status != 0) throw std::runtime_error(argv.at(0) + " failed: " + result.output);
}

class RoutedSegments : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = test::netns_unavailable_reason()) GTEST_SKIP() << *reason;
    near_.emplace("10.81.1");
    far_.emplace("10.81.2");
    scanner_ = near_->add_node();                              // 10.81.1.1
    const auto router = near_->add_node();                     // 10.81.1.2
    far_gateway_ = far_->attach(router.ns, "eth1").address;   // 10.81.2.1
    must({"ip", "netns", "exec", router.ns, "sysctl", "-qw", "net.ipv4.ip_forward=1"});
    must({"ip", "-n", scanner_.ns, "route", "add", "10.81.2.0/24", "via", router.address});
    start_unit(*near_, "02:51:00:00:81:01");
    start_unit(*far_, "02:51:00:00:82:01");
    start_unit(*far_, "02:51:00:00:82:02");
  }
  void TearDown() override {
    sims_.clear();  // the processes go before their namespaces
    far_.reset();
    near_.reset();
  }

  // A unit on `segment`; a unit on the far side routes answers back through the router.
  void start_unit(test::NetnsNetwork& segment, const char* mac) {
    const auto& node = segment.add_node();
    if (&segment == &*far_) {
      must({"ip", "-n", node.ns, "route", "add", "10.81.1.0/24", "via", far_gateway_});
    }
    sims_.push_back(std::make_unique<test::UnitSim>(
        std::vector<std::string>{"--quiet", "--mac", mac, "--mgmt-port", "6601", "--disc-port",
                                 "6602"},
        node.ns));
  }

  static std::vector<std::string> macs(const Json& list) {
    std::vector<std::string> out;
    for (const Json& unit : list) out.push_back(unit["mac"].get<std::string>());
    return out;
  }

  std::optional<test::NetnsNetwork> near_;
  std::optional<test::NetnsNetwork> far_;
  test::NetnsNetwork::Node scanner_;
  std::string far_gateway_;
  std::vector<std::unique_ptr<test::UnitSim>> sims_;
};

TEST_F(RoutedSegments, BroadcastStaysOnItsSegmentAndTargetsReachBeyondTheRouter) {
  test::TempDir dir;
  app::ProtocolBridge bridge{dir.path() / "settings.json"};
  bridge.set_window(std::make_shared<test::FakeWindow>());

  const Json broadcast =
      test::run_in_netns(scanner_.ns, [&] { return bridge.discover_devices(1.2, 6602); });
  EXPECT_THAT(macs(broadcast), UnorderedElementsAre("02:51:00:00:81:01"));

  // A block and a single address that overlaps it: each address is probed once.
  const Json targeted = test::run_in_netns(scanner_.ns, [&] {
    return bridge.discover_targets({"10.81.2.0/24", " 10.81.2.3 "}, 1.5);
  });
  EXPECT_THAT(macs(targeted), UnorderedElementsAre("02:51:00:00:82:01", "02:51:00:00:82:02"));
  for (const Json& unit : targeted) {
    EXPECT_EQ(unit["from_ip"], unit["ip"]);
    EXPECT_EQ(unit["ip"].get<std::string>().rfind("10.81.2.", 0), 0u) << unit.dump();
  }
  // One cache for both kinds of scan.
  EXPECT_THAT(macs(bridge.get_cached_devices()),
              UnorderedElementsAre("02:51:00:00:81:01", "02:51:00:00:82:01", "02:51:00:00:82:02"));
}

TEST_F(RoutedSegments, ProbesAreSpreadAndBoundedInRate) {
  // A /22: at 2,000 probes per second its 1,024 probes cannot go out in half of the 0.4 s
  // limit, so the scan takes as long as the rate needs and still listens after the last.
  std::vector<std::string> addresses;
  for (int third = 0; third < 4; ++third) {
    for (int last = 0; last < 256; ++last) {
      addresses.push_back("10.81." + std::to_string(third) + "." + std::to_string(last));
    }
  }
  DiscoveryScanStats stats;
  const auto found = test::run_in_netns(scanner_.ns, [&] {
    return discover_targets_sync(addresses, 0.4, DEFAULT_DISC_PORT, 2000.0, &stats);
  });
  std::vector<std::string> found_macs;
  for (const auto& unit : found) found_macs.push_back(unit.mac);
  EXPECT_THAT(found_macs, UnorderedElementsAre("02:51:00:00:81:01", "02:51:00:00:82:01",
                                               "02:51:00:00:82:02"));
  // Only the two routed /24s can be sent to; the others fail at once and are passed over.
  EXPECT_EQ(stats.probes_sent, 512u);
  EXPECT_GE(stats.duration, 1023.0 / 2000.0 + MIN_TARGET_LISTEN);
}

}  // namespace
}  // namespace qiro
