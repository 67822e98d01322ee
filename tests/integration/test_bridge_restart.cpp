// The restart workflow through the bridge against a scripted unit: the pending answer, the
// state snapshots before, during and after, the onRestartComplete notification, the refusals
// while a restart runs, and what happens to the connection for each outcome.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/app_process.hpp"
#include "integration/support/bridge_on_fake_unit.hpp"
#include "integration/support/fake_unit.hpp"
#include "integration/support/unit_sim.hpp"
#include "protocol_bridge/operations.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "qiro/client.hpp"
#include "support/fake_window.hpp"
#include "support/wait_until.hpp"
#include "unit/support/protocol_bridge_test_access.hpp"

namespace {

using namespace std::chrono_literals;
using qiro::app::Json;
using Access = qiro::app::ProtocolBridgeTestAccess;
using qiro::app::ProtocolBridge;
using qiro::test::FakeUnit;
using qiro::test::frame_hex;

const std::string NOTIFY_PREFIX = "window.onRestartComplete && window.onRestartComplete(";
const std::string NOTIFY_SUFFIX = ");";
const std::string REBOOT = frame_hex(qiro::PKT_TYPE_REBOOT, "\x08\x05");

Json finished(bool success, bool disconnected, Json error, const std::string& host,
              std::int64_t generation) {
  return {{"in_progress", false},      {"success", success}, {"disconnected", disconnected},
          {"error", std::move(error)}, {"host", host},       {"generation", generation}};
}

class BridgeRestart : public qiro::test::BridgeOnFakeUnit {
 protected:
  void SetUp() override {
    BridgeOnFakeUnit::SetUp();
    window_ = std::make_shared<qiro::test::FakeWindow>();
    bridge_->set_window(window_);
  }

  // The restart states pushed to the page so far.
  std::vector<Json> restart_notifications() { return window_->notifications("onRestartComplete"); }
  // Waits for the n-th restart notification.
  std::vector<Json> wait_restart_notifications(std::size_t n) {
    return window_->wait_notifications("onRestartComplete", n);
  }

  std::shared_ptr<qiro::test::FakeWindow> window_;
};

TEST_F(BridgeRestart, WithoutAConnectionNothingStarts) {
  const Json idle = {
      {"in_progress", false}, {"success", nullptr}, {"disconnected", false}, {"error", nullptr}};
  // Through the operation table, as the page and the RPC mode call them.
  const auto& table = qiro::app::OperationTable::instance();
  EXPECT_EQ(table.call(*bridge_, "get_restart_status", nullptr), idle);
  EXPECT_EQ(table.call(*bridge_, "restart", nullptr),
            (Json{{"success", false}, {"error", "[Error 101] Not connected to a device"}}));
  EXPECT_EQ(table.call(*bridge_, "get_restart_status", nullptr), idle);
  // Time passes to show that nothing is published: there is no event to wait for.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(restart_notifications().empty());
}

TEST_F(BridgeRestart, AcknowledgedRestartDropsTheConnection) {
  FakeUnit unit;
  unit.delay(qiro::PKT_TYPE_REBOOT, 600ms);
  unit.close_after(qiro::PKT_TYPE_REBOOT);
  connect(unit);
  const std::int64_t generation = Access::generation(*bridge_);

  EXPECT_EQ(bridge_->restart(), (Json{{"success", true}, {"pending", true}}));
  EXPECT_EQ(bridge_->get_restart_status(), (Json{{"in_progress", true},
                                                 {"success", nullptr},
                                                 {"disconnected", false},
                                                 {"error", nullptr},
                                                 {"host", "127.0.0.1"},
                                                 {"generation", generation}}));

  // While it runs: a second restart and any connect are refused, and the first goes on.
  EXPECT_EQ(bridge_->restart(),
            (Json{{"success", false}, {"error", "[Error 313] Restart already in progress"}}));
  EXPECT_EQ(bridge_->connect_bridge(unit.host(), unit.port()),
            (Json{{"success", false},
                  {"error", "[Error 313] Cannot change connection while the unit is restarting"}}));

  const auto states = wait_restart_notifications(1);
  const Json expected = finished(true, true, nullptr, "127.0.0.1", generation);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0], expected);
  EXPECT_EQ(bridge_->get_restart_status(), expected);
  EXPECT_EQ(bridge_->get_status(),
            (Json{{"success", false}, {"error", "[Error 101] Not connected to a device"}}));
  EXPECT_GT(Access::generation(*bridge_), generation);

  std::size_t reboots = 0;
  for (const auto& f : unit.received_hex()) reboots += f == REBOOT;
  EXPECT_EQ(reboots, 1u);

  // Once the result is published, connecting proceeds again.
  EXPECT_EQ(bridge_->connect_bridge(unit.host(), unit.port())["success"], true);
  // Time passes to show that the result is published once: a second one has no event of
  // its own to wait for.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(restart_notifications().size(), 1u);
}

TEST_F(BridgeRestart, FailedRestartLeavesTheConnectionUsable) {
  struct Case {
    const char* name;
    bool silent;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"rejected", false, "[Error 313] Restart failed: Restart rejected (status 3)"},
      {"never acknowledged", true,
       "[Error 313] Restart failed: Device did not acknowledge restart command"},
  };
  std::size_t published = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUnit unit;
    if (c.silent) {
      unit.silence(qiro::PKT_TYPE_REBOOT);
    } else {
      unit.set_ack_code(qiro::PKT_TYPE_REBOOT, qiro::STATUS_ERR_APPLY);
    }
    connect(unit);
    const std::int64_t generation = Access::generation(*bridge_);

    EXPECT_EQ(bridge_->restart(), (Json{{"success", true}, {"pending", true}}));
    const auto states = wait_restart_notifications(++published);
    ASSERT_EQ(states.size(), published);
    EXPECT_EQ(states.back(), finished(false, false, c.error, "127.0.0.1", generation));
    EXPECT_EQ(bridge_->get_restart_status(), states.back());
    // A reply type the restart does not share: a status reply within 10 s of an unanswered
    // restart would be taken for its late acknowledgement.
    EXPECT_EQ(bridge_->get_config()["success"], true);
    EXPECT_EQ(Access::generation(*bridge_), generation);
    EXPECT_EQ(unit.connections_accepted(), 1);
    bridge_->disconnect_bridge();
  }
}

TEST_F(BridgeRestart, DisconnectWhileWaitingForTheAcknowledgement) {
  FakeUnit unit;
  unit.delay(qiro::PKT_TYPE_REBOOT, 2s);
  connect(unit);
  const std::int64_t generation = Access::generation(*bridge_);
  auto restarted = Access::active_client(*bridge_);

  EXPECT_EQ(bridge_->restart()["pending"], true);
  ASSERT_TRUE(unit.wait_for(qiro::PKT_TYPE_REBOOT));
  EXPECT_EQ(bridge_->disconnect_bridge(), (Json{{"success", true}}));

  // The closed connection can carry no acknowledgement any more.
  const auto states = wait_restart_notifications(1);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0],
            finished(false, false,
                     "[Error 313] Restart failed: Device did not acknowledge restart command",
                     "127.0.0.1", generation));
  EXPECT_FALSE(Access::active_client(*bridge_));
  EXPECT_FALSE(restarted->has_socket());
}

TEST_F(BridgeRestart, DisconnectAfterTheAcknowledgementClosesOnlyTheRestartedClient) {
  FakeUnit unit;
  unit.log_after(qiro::PKT_TYPE_REBOOT, "acknowledged");
  connect(unit);
  const std::int64_t generation = Access::generation(*bridge_);
  auto restarted = Access::active_client(*bridge_);

  Json state;
  {
    // Hold the connection lock so the worker, once acknowledged, waits for its decision
    // until the page has disconnected.
    std::lock_guard conn(Access::conn_lock(*bridge_));
    EXPECT_EQ(bridge_->restart()["pending"], true);
    // The line behind the acknowledgement reaching the history shows that the client's
    // reader has filed the acknowledgement.
    ASSERT_TRUE(qiro::test::wait_until([&] { return !bridge_->get_logs()["logs"].empty(); }));
    EXPECT_EQ(bridge_->get_logs()["logs"], Json::array({"acknowledged"}));
    // The worker still has to take it (a close drops what is filed and not yet taken), and
    // that step shows nothing a test can see before the worker blocks on the lock held
    // here: it is given time instead.
    std::this_thread::sleep_for(500ms);
    bridge_->disconnect_bridge();
  }
  const auto states = wait_restart_notifications(1);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0], finished(true, false, nullptr, "127.0.0.1", generation));
  EXPECT_FALSE(restarted->has_socket());
  EXPECT_FALSE(Access::active_client(*bridge_));
}

TEST_F(BridgeRestart, ARestartAcceptedRightAfterAResultStartsFresh) {
  FakeUnit first;
  FakeUnit second("127.0.0.2");
  second.silence(qiro::PKT_TYPE_REBOOT);
  connect(first);
  ASSERT_EQ(bridge_->restart()["pending"], true);
  ASSERT_EQ(wait_restart_notifications(1).size(), 1u);

  // A restart accepted right after the first result starts from a fresh running state.
  connect(second);
  const std::int64_t generation = Access::generation(*bridge_);
  ASSERT_EQ(bridge_->restart()["pending"], true);
  const Json running = bridge_->get_restart_status();
  EXPECT_EQ(running["in_progress"], true);
  EXPECT_EQ(running["host"], "127.0.0.2");
  EXPECT_EQ(running["generation"], generation);
  EXPECT_EQ(running["success"], nullptr);
  // Disconnecting only once the request is out: an earlier close would let the worker's
  // send reconnect the client and wait its full time.
  ASSERT_TRUE(second.wait_for(qiro::PKT_TYPE_REBOOT));
  bridge_->disconnect_bridge();
  EXPECT_EQ(wait_restart_notifications(2).size(), 2u);
}

TEST_F(BridgeRestart, DestroyingTheBridgeEndsARunningRestart) {
  FakeUnit unit;
  unit.silence(qiro::PKT_TYPE_REBOOT);
  connect(unit);
  ASSERT_EQ(bridge_->restart()["pending"], true);
  ASSERT_TRUE(unit.wait_for(qiro::PKT_TYPE_REBOOT));

  // The worker is joined during destruction: its result is out before the bridge is gone.
  bridge_.reset();
  const auto states = restart_notifications();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]["success"], false);
  EXPECT_TRUE(unit.wait_all_closed());
}

TEST_F(BridgeRestart, SimulatedUnitRebootsAndCanBeReconnected) {
  qiro::test::UnitSim sim({"--quiet", "--no-discovery", "--reboot-delay", "0.3"});
  ASSERT_EQ(bridge_->connect_bridge(sim.host(), sim.mgmt_port())["success"], true);
  const std::int64_t generation = Access::generation(*bridge_);

  EXPECT_EQ(bridge_->restart(), (Json{{"success", true}, {"pending", true}}));
  const auto states = wait_restart_notifications(1);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0], finished(true, true, nullptr, sim.host(), generation));
  EXPECT_EQ(bridge_->get_telemetry()["error"], "[Error 101] Not connected to a device");

  // The unit refuses connections while it reboots, then answers again.
  Json again;
  EXPECT_TRUE(qiro::test::wait_until(
      [&] {
        again = bridge_->connect_bridge(sim.host(), sim.mgmt_port());
        return again["success"] == true;
      },
      10s, 100ms))
      << again.dump();
  EXPECT_EQ(again["status"]["boot_reason"], qiro::BOOT_REASON_SOFTWARE) << "it did reboot";
}

TEST_F(BridgeRestart, ActionsAndRestartThroughTheRpcMode) {
  using qiro::test::AppProcess;
  if (AppProcess::binary_path().empty()) GTEST_SKIP() << "QIRO_CONFIG_BIN is not set";
  FakeUnit unit;
  unit.close_after(qiro::PKT_TYPE_REBOOT);
  AppProcess app(dir_.path());

  Json c = app.call(1, "connect_bridge", {unit.host(), unit.port()});
  ASSERT_EQ(c["result"]["success"], true) << c.dump() << app.stderr_text();
  EXPECT_EQ(app.call(2, "set_hostname", {{"hostname", " lab "}})["result"],
            (Json{{"success", true}, {"hostname", "lab"}}));
  EXPECT_EQ(app.call(3, "zigbee_network_action",
                     {{"action", "leave"},
                      {"targets", {{{"ip", unit.host()}, {"port", unit.port()}}}}})["result"],
            (Json{{"success", true}, {"results", {{{"ip", unit.host()}, {"success", true}}}}}));
  EXPECT_EQ(app.call(4, "set_tx_power", {{"power_dbm", 2.5}})["error"]["code"], -32602);

  EXPECT_EQ(app.call(5, "restart")["result"], (Json{{"success", true}, {"pending", true}}));
  auto pushed = app.receive_matching(
      [](const Json& m) {
        return m.value("method", "") == "evaluate_js" &&
               m["params"]["script"].get<std::string>().rfind(NOTIFY_PREFIX, 0) == 0;
      },
      10s);
  ASSERT_TRUE(pushed) << app.stderr_text();
  const Json expected = finished(true, true, nullptr, unit.host(), 1);
  EXPECT_EQ((*pushed)["params"]["script"],
            NOTIFY_PREFIX +
                "{\"in_progress\": false, \"success\": true, \"disconnected\": true, \"error\": "
                "null, \"host\": \"127.0.0.1\", \"generation\": 1}" +
                NOTIFY_SUFFIX);
  EXPECT_EQ(app.call(6, "get_restart_status")["result"], expected);
}

}  // namespace
