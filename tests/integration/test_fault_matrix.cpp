// Faults of a unit seen through the bridge: silence and late replies for every reply type,
// the connection dropped at each stage of a firmware update, a unit that accepts the TCP
// connection and never speaks, and a log flood. Each case checks the exact numbered result,
// that the next operation works, and that no descriptor or thread is left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/process_counts.hpp"
#include "integration/support/unit_sim.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "qiro/socket.hpp"
#include "unit/support/temp_dir.hpp"
#include "unit/support/wine.hpp"

namespace qiro::app {
namespace {

using namespace std::chrono_literals;
using qiro::test::TempDir;
using qiro::test::UnitSim;

// Counted the same way on every platform (sockets on Windows, descriptors on Linux).
Json failure(const std::string& error) {
  return Json{{"success", false}, {"error", error}};
}

// A GBL image of `size` bytes for any unit (product "DIY": no model test).
std::string diy_image(std::size_t size) {
  const auto le32 = [](std::uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
  };
  const std::string value = std::string(12, '\x01') + "DIY" + std::string(13, '\0') + "rest";
  std::string image = le32(qiro::GBL_TAG_APPLICATION) + le32(value.size()) + value;
  image.resize(size, '\x5A');
  return image;
}

class FaultMatrix : public ::testing::Test {
 protected:
  void SetUp() override {
    if (UnitSim::binary_path().empty()) GTEST_SKIP() << "QIRO_UNIT_SIM is not set";
  }

  // Starts a simulator with the fault flags (quiet, loopback, no discovery, no log lines).
  UnitSim& sim(std::vector<std::string> flags) {
    std::vector<std::string> args{"--quiet", "--no-discovery", "--log-interval",
                                  "0",       "--reboot-delay", "0.2"};
    args.insert(args.end(), flags.begin(), flags.end());
    sims_.push_back(std::make_unique<UnitSim>(args));
    return *sims_.back();
  }

  // The next operation works: a healthy unit connects and answers, then is let go.
  void next_operation_works() {
    UnitSim& healthy = sim({});
    EXPECT_EQ(bridge_.connect_bridge(healthy.host(), healthy.mgmt_port())["success"], true);
    EXPECT_EQ(bridge_.get_status()["success"], true);
    EXPECT_EQ(bridge_.disconnect_bridge()["success"], true);
  }

  // Runs a local update of `image` and returns the final progress snapshot.
  Json update_with(const std::string& image) {
    const auto path = dir_ / "image.gbl";
    std::ofstream(path, std::ios::binary) << image;
    EXPECT_EQ(bridge_.start_firmware_flash("local", path.string()), (Json{{"success", true}}));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    Json progress;
    do {
      std::this_thread::sleep_for(20ms);
      progress = bridge_.get_ota_progress();
    } while (progress["in_progress"] == true && std::chrono::steady_clock::now() < deadline);
    return progress;
  }

  TempDir dir_;
  std::vector<std::unique_ptr<UnitSim>> sims_;  // outlive the bridge's connections
  ProtocolBridge bridge_{dir_ / "settings.json"};
};

const std::string E103 =
    "[Error 103] Failed to receive valid status response from the QIRO unit (timed out or "
    "invalid frame)";

// One operation of the bridge on the connected unit.
struct ReplyCase {
  const char* name;
  std::string reply;  // the simulator's name of the request whose reply goes missing
  std::function<Json(ProtocolBridge&)> operation;
  Json expected;
};

std::vector<ReplyCase> reply_cases() {
  return {
      {"status", "status", [](ProtocolBridge& b) { return b.get_status(); },
       failure("[Error 201] Timeout querying status")},
      {"config", "config", [](ProtocolBridge& b) { return b.get_config(); },
       failure("[Error 203] Timeout querying config")},
      {"telemetry", "telemetry", [](ProtocolBridge& b) { return b.get_telemetry(false); },
       failure("[Error 205] Timeout querying telemetry")},
      {"role", "set-role", [](ProtocolBridge& b) { return b.set_role(qiro::ROLE_ROUTER); },
       failure("[Error 301] Setting role failed: Device did not acknowledge set_role command")},
      {"tx power", "tx-power", [](ProtocolBridge& b) { return b.set_tx_power(10); },
       failure("[Error 302] Set TX power failed: Device did not acknowledge set_tx_power command")},
      {"hostname", "hostname", [](ProtocolBridge& b) { return b.set_hostname("unit-2"); },
       failure(
           "[Error 215] Failed to set hostname: Device did not acknowledge set_hostname command")},
      {"network config", "net-config",
       [](ProtocolBridge& b) { return b.set_network_config("DHCP"); },
       failure("[Error 213] Failed to set network config: Device did not acknowledge "
               "set_network_config command")},
      {"target", "config-target",
       [](ProtocolBridge& b) { return b.save_config(qiro::MODE_CLIENT, "10.0.0.9"); },
       failure("[Error 209] Config apply failed: Device did not acknowledge config command")},
      {"reset nvram", "reset-nvram", [](ProtocolBridge& b) { return b.reset_nvram(); },
       failure("[Error 311] Reset NVRAM failed: Device did not acknowledge reset_nvram command")},
      {"reset target", "reset-target", [](ProtocolBridge& b) { return b.reset_target(); },
       failure("[Error 310] Clearing the Master IP failed: Device did not acknowledge reset_target "
               "command")},
  };
}

TEST_F(FaultMatrix, SilenceAndLateRepliesForEveryReplyType) {
  for (const char* fault : {"--silent", "--delay"}) {
    for (const auto& c : reply_cases()) {
      SCOPED_TRACE(std::string(fault) + " " + c.name);
      const qiro::test::Footprint before = qiro::test::quiet_footprint();
      const bool late = std::string(fault) == "--delay";
      // A late reply comes after the operation's wait has ended (3 s for commands, 10 s for
      // resetting the NVRAM). The connect's own configuration and telemetry requests (1.5 s
      // waits) are answered 0.5 s after they gave up, just before (configuration) or just
      // after (telemetry) the operation's request is sent: that reply is the connect's, so the
      // operation still fails.
      const bool owed_to_connect = c.reply == "config" || c.reply == "telemetry";
      const std::string value = !late ? c.reply
                                      : c.reply + "=" +
                                            (owed_to_connect            ? "2.0"
                                             : c.reply == "reset-nvram" ? "10.5"
                                                                        : "3.5");
      UnitSim& unit = sim({fault, value});
      const Json connected = bridge_.connect_bridge(unit.host(), unit.mgmt_port());
      if (c.reply == "status") {
        EXPECT_EQ(connected, failure(E103));
      } else {
        ASSERT_EQ(connected["success"], true) << connected.dump();
        EXPECT_EQ(c.operation(bridge_), c.expected);
      }
      EXPECT_EQ(bridge_.disconnect_bridge()["success"], true);
      next_operation_works();
      sims_.clear();
      qiro::test::expect_nothing_left_behind(before);
    }
  }
}

// An image of 4 chunks (1024 bytes each, the last 928). The unit closes the connection in place
// of its answer, or stays silent, at each stage.
TEST_F(FaultMatrix, ConnectionDroppedOrSilentAtEachStageOfAnUpdate) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string state;
    Json error;
    int percent;
  };
  const Case cases[] = {
      {"dropped at begin",
       {"--drop-at", "begin"},
       "ERROR",
       "[Error 408] Communication timeout during BEGIN: Target timed out responding to OTA_BEGIN",
       0},
      {"dropped at a middle chunk",
       {"--drop-at", "chunk:3"},
       "ERROR",
       "[Error 408] Communication timeout during CHUNK: Target timed out responding to OTA_CHUNK "
       "at offset 2048",
       51},
      {"dropped at finish",
       {"--drop-at", "finish"},
       "ERROR",
       "[Error 408] Communication timeout during FINISH: Target timed out verifying image on "
       "OTA_FINISH",
       100},
      {"silent at begin",
       {"--silent", "ota-begin"},
       "ERROR",
       "[Error 408] Communication timeout during BEGIN: Target timed out responding to OTA_BEGIN",
       0},
      {"silent at a middle chunk",
       {"--silent-after-chunks", "2"},
       "ERROR",
       "[Error 408] Communication timeout during CHUNK: Target timed out responding to OTA_CHUNK "
       "at offset 2048",
       51},
      {"silent at finish",
       {"--silent", "ota-finish"},
       "ERROR",
       "[Error 408] Communication timeout during FINISH: Target timed out verifying image on "
       "OTA_FINISH",
       100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const qiro::test::Footprint before = qiro::test::quiet_footprint();
    UnitSim& unit = sim(c.flags);
    ASSERT_EQ(bridge_.connect_bridge(unit.host(), unit.mgmt_port())["success"], true);
    const Json end = update_with(diy_image(4000));
    EXPECT_EQ(end["state"], c.state) << end.dump();
    EXPECT_EQ(end["error"], c.error);
    EXPECT_EQ(end["percent"], c.percent);
    EXPECT_EQ(end["in_progress"], false);
    EXPECT_EQ(bridge_.disconnect_bridge()["success"], true);
    next_operation_works();
    sims_.clear();
    qiro::test::expect_nothing_left_behind(before);
  }
}

TEST_F(FaultMatrix, AUnitThatAcceptsAndNeverSpeaks) {
  const qiro::test::Footprint before = qiro::test::quiet_footprint();
  {
    // The kernel completes the handshake of a listening socket; nobody ever reads or writes.
    qiro::net::Socket mute = qiro::net::Socket::tcp();
    mute.bind("127.0.0.1", 0);
    mute.listen(8);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(bridge_.connect_bridge("127.0.0.1", mute.local_endpoint().port, 1.0), failure(E103));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  next_operation_works();
  sims_.clear();
  qiro::test::expect_nothing_left_behind(before);
}

// A minute of 5000 lines a second, every one relayed to the page: the bridge answers
// throughout, the history stays at its bound and the disconnect is not held up.
TEST_F(FaultMatrix, ALogFloodKeepsTheBridgeResponsiveAndTheHistoryBounded) {
  const qiro::test::Footprint before = qiro::test::quiet_footprint();
  {
    UnitSim& unit = sim({"--log-interval", "0.0002"});
    // Under wine every process of the suite (its tests run in parallel) goes through one wine
    // server, and the flood adds some 700 receives a second to it: now and then a reply waits
    // there longer than the bridge's default 1.5 s, which says nothing about the bridge.
    const double reply_limit = qiro::test::running_under_wine() ? 5.0 : 1.5;
    ASSERT_EQ(bridge_.connect_bridge(unit.host(), unit.mgmt_port(), reply_limit)["success"], true);
    for (int second = 0; second < 60; ++second) {
      std::this_thread::sleep_for(1s);
      const Json status = bridge_.get_status();
      EXPECT_EQ(status["success"], true) << "after " << second + 1 << " s: " << status.dump();
    }
    EXPECT_EQ(bridge_.get_logs()["logs"].size(), 2000u);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(bridge_.disconnect_bridge()["success"], true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  }
  next_operation_works();
  sims_.clear();
  qiro::test::expect_nothing_left_behind(before);
}

}  // namespace
}  // namespace qiro::app
