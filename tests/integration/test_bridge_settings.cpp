// The settings file and the log relay of a bridge connected to simulated units on loopback:
// each successful connection records the unit, and the unit's log lines reach the history
// and the page.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "integration/support/unit_sim.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "protocol_bridge/settings_file.hpp"
#include "support/fake_window.hpp"
#include "unit/support/protocol_bridge_test_access.hpp"
#include "unit/support/temp_dir.hpp"

namespace qiro::app {
namespace {

using qiro::test::UnitSim;

class BridgeSettingsTest : public testing::Test {
 protected:
  Json connect(const UnitSim& sim, const std::string& host) {
    Json result = bridge_.connect_bridge(host, sim.mgmt_port());
    EXPECT_EQ(result["success"], true) << result.dump();
    return result;
  }
  Json saved() { return bridge_.get_saved_devices()["devices"]; }

  qiro::test::TempDir dir_;
  const std::filesystem::path settings_file_ = dir_ / "QIRO-Config/settings.json";
  ProtocolBridge bridge_{settings_file_};
};

TEST_F(BridgeSettingsTest, EachConnectionPutsTheUnitAtTheFrontOfTheSavedUnits) {
  UnitSim first({"--mac", "02:11:22:33:44:01", "--hostname", "Sklep", "--firmware-version", "1.4.0",
                 "--no-discovery", "--log-interval", "0"});
  UnitSim second({"--bind", "127.0.0.2", "--mac", "02:11:22:33:44:02", "--hostname", "Pud\u0101",
                  "--no-discovery", "--log-interval", "0"});

  const Json status = connect(first, "127.0.0.1")["status"];
  Json devices = saved();
  ASSERT_EQ(devices.size(), 1u);
  Json entry = devices[0];
  EXPECT_EQ(entry["ip"], "127.0.0.1");
  EXPECT_EQ(entry["port"], first.mgmt_port());
  EXPECT_EQ(entry["hostname"], "Sklep");
  EXPECT_EQ(entry["mac"], "02:11:22:33:44:01");
  EXPECT_EQ(entry["fw_version"], "1.4.0");
  EXPECT_EQ(entry["model"], status["model"]);
  EXPECT_EQ(entry["mode"], status["bridge_mode_name"]);
  EXPECT_EQ(entry["role"], status["role_name"]);
  EXPECT_EQ(entry["is_pro"], false);

  connect(second, "127.0.0.2");
  connect(first, "127.0.0.1");
  devices = saved();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]["ip"], "127.0.0.1");
  EXPECT_EQ(devices[1]["ip"], "127.0.0.2");
  EXPECT_EQ(devices[1]["hostname"], "Pud\u0101");
  // The file holds the non-ASCII name as an escape.
  EXPECT_NE(qiro::test::read_bytes(settings_file_).find(R"("hostname": "Pud\u0101")"),
            std::string::npos);
}

TEST_F(BridgeSettingsTest, TheSameUnitUnderANewAddressLeavesOneEntry) {
  {
    UnitSim unit({"--mac", "02:11:22:33:44:0A", "--no-discovery", "--log-interval", "0"});
    connect(unit, "127.0.0.1");
  }
  UnitSim moved({"--bind", "127.0.0.3", "--mac", "02:11:22:33:44:0A", "--no-discovery",
                 "--log-interval", "0"});
  connect(moved, "127.0.0.3");
  const Json devices = saved();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["ip"], "127.0.0.3");
  EXPECT_EQ(devices[0]["port"], moved.mgmt_port());
}

TEST_F(BridgeSettingsTest, AFailedConnectionRecordsNothing) {
  UnitSim silent({"--silent", "status", "--no-discovery", "--log-interval", "0"});
  EXPECT_EQ(bridge_.connect_bridge("127.0.0.1", silent.mgmt_port(), 0.3)["success"], false);
  EXPECT_EQ(saved(), Json::array());
  EXPECT_FALSE(std::filesystem::exists(settings_file_));
}

// Another program holds the settings lock and never lets go: connecting still succeeds
// (the unit is simply not recorded) and a disconnect is not held up behind it.
TEST_F(BridgeSettingsTest, AHeldSettingsLockDoesNotHoldUpConnectingOrDisconnecting) {
  UnitSim unit({"--no-discovery", "--log-interval", "0"});
  std::filesystem::create_directories(settings_file_.parent_path());
  ProtocolBridgeTestAccess::set_settings_lock_wait(bridge_, std::chrono::milliseconds(100));
  const FileLock holder(settings_lock_path(settings_file_), std::chrono::seconds(1));

  connect(unit, "127.0.0.1");
  EXPECT_EQ(bridge_.disconnect_bridge(), Json({{"success", true}}));
  EXPECT_EQ(saved(), Json::array());
  EXPECT_FALSE(std::filesystem::exists(settings_file_));
}

TEST_F(BridgeSettingsTest, UnitLogLinesReachTheHistoryAndThePage) {
  auto window = std::make_shared<qiro::test::FakeWindow>();
  bridge_.set_window(window);
  UnitSim unit({"--no-discovery", "--log-interval", "0.05"});
  connect(unit, "127.0.0.1");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (bridge_.get_logs()["logs"].size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const Json logs = bridge_.get_logs()["logs"];
  ASSERT_GE(logs.size(), 3u);
  const std::vector<std::string> scripts = window->evaluated();
  ASSERT_GE(scripts.size(), 3u);
  // The first pushed line is the first stored one, as the page's payload spells it.
  const std::string prefix = "window.onLogMessage && window.onLogMessage(";
  ASSERT_TRUE(scripts[0].starts_with(prefix));
  const Json payload =
      Json::parse(scripts[0].substr(prefix.size(), scripts[0].size() - prefix.size() - 2));
  EXPECT_EQ(payload["text"], logs[0]);

  // Lines keep arriving after a disconnect only if a client still delivers them: none does.
  bridge_.disconnect_bridge();
  const std::size_t after_disconnect = bridge_.get_logs()["logs"].size();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(bridge_.get_logs()["logs"].size(), after_disconnect);
}

}  // namespace
}  // namespace qiro::app
