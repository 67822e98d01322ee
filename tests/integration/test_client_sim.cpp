// The management client against the unit simulator: records decoded from a real peer,
// commands that change its state, restarts and the whole firmware transfer with the
// simulator's fault knobs.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/unit_sim.hpp"
#include "qiro/client.hpp"

namespace {

using namespace std::chrono_literals;
using qiro::BridgeClient;
using qiro::Bytes;
using qiro::test::UnitSim;

// Shifting by 0, 8, 16 and 24 bits puts the low byte first: 1025 (0x401) becomes 01 04 00 00.
Bytes le32(std::uint32_t v) {
  Bytes out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// A GBL-like image of `size` bytes whose application tag names `model`.
Bytes image_for(const std::string& model, std::size_t size) {
  // The value is 32 bytes: 12 of filler, a 16-byte name field and 4 more of filler. KEVA-MG24 has
  // 9 characters, so 7 NULs pad it. The padding length is an unsigned subtraction, so model must
  // not exceed 16 characters.
  Bytes value = Bytes(12, '\x01') + model + Bytes(16 - model.size(), '\0') + Bytes(4, '\x02');
  // Tag, length and value take 4 + 4 + 32 = 40 bytes, and filler that depends on the position
  // brings the image up to `size`. A `size` below 40 still gives 40 bytes.
  Bytes image =
      le32(qiro::GBL_TAG_APPLICATION) + le32(static_cast<std::uint32_t>(value.size())) + value;
  while (image.size() < size) image.push_back(static_cast<char>(image.size() * 7));
  return image;
}

// Retries a command while the simulator refuses connections after a reboot.
template <typename F>
auto when_back_up(F&& f) {
  // The loop has no end condition; it ends by the return or the rethrow. Attempts 0 to 99 each
  // sleep 50 ms after a failure, so the unit gets about 5 s plus the time the calls take.
  for (int attempt = 0;; ++attempt) {
    try {
      return f();
    } catch (const std::system_error&) {
      // The 101st failure is passed on unchanged, so the test reports the real connection error.
      // Exceptions that are not a std::system_error are not retried at all.
      if (attempt >= 100) throw;
      std::this_thread::sleep_for(50ms);
    }
  }
}

// Holds no simulator: every test starts its own with the flags it needs, so no unit state carries
// over from one test to the next.
class ClientSim : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test tries to start a simulator
    // without a binary.
    if (UnitSim::binary_path().empty()) GTEST_SKIP() << "QIRO_UNIT_SIM is not set";
  }
};

TEST_F(ClientSim, QueriesAndCommandsChangeTheUnit) {
  UnitSim sim({"--no-discovery", "--quiet", "--log-interval", "0", "--hostname", "bench-1"});
  // The simulator has to exist first, since its host and port are asked for here. Being declared
  // later, the client is also destroyed first, while the unit still runs.
  BridgeClient client(sim.host(), sim.mgmt_port(), 1.5);
  auto status = client.get_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->board_name, "KEVA-MG24");
  EXPECT_EQ(status->ota_device_id, 90u);
  auto config = client.get_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->hostname, "bench-1");
  EXPECT_TRUE(client.get_telemetry(true));

  // A true result shows only that the unit acknowledged the command. Whether the value changed is
  // checked by the second round of queries below.
  EXPECT_TRUE(client.set_tx_power(-7));
  EXPECT_TRUE(client.set_hostname("renamed"));
  EXPECT_TRUE(client.set_role(qiro::ROLE_ROUTER));
  EXPECT_TRUE(client.configure_target(qiro::MODE_CLIENT, "192.168.7.1"));
  // The records are copies from before the commands, so both are fetched again. The new values are
  // spread over them: the power is in the status, the hostname, target and role in the
  // configuration.
  status = client.get_status();
  config = client.get_config();
  ASSERT_TRUE(status && config);
  EXPECT_EQ(status->tx_power_dbm, -7);
  EXPECT_EQ(config->hostname, "renamed");
  EXPECT_EQ(config->target_ip, "192.168.7.1");
  EXPECT_EQ(config->role, qiro::ROLE_ROUTER);
}

TEST_F(ClientSim, RejectionsAndSilenceOfTheUnit) {
  // --refuse makes the unit answer the named command with a failure status, while --silent makes
  // it give no answer. The client has to report the two differently.
  UnitSim sim({"--no-discovery", "--quiet", "--log-interval", "0", "--refuse", "net-config=APPLY",
               "--refuse", "config-target=APPLY", "--silent", "leave"});
  BridgeClient client(sim.host(), sim.mgmt_port(), 1.5);
  try {
    client.set_network_config(qiro::IP_MODE_DHCP);
    // Reached only if the call returns. Without this line a command that was wrongly accepted
    // would pass, because the text check sits in the handler.
    ADD_FAILURE() << "accepted";
  } catch (const qiro::QiroError& e) {
    EXPECT_STREQ(e.what(), "Network configuration rejected (status 3)");
  }
  EXPECT_TRUE(client.configure_target(qiro::MODE_SERVER)) << "this one ignores status_code";
  try {
    client.network_leave();  // waits the full 3 s
    ADD_FAILURE() << "accepted";
  } catch (const qiro::QiroError& e) {
    EXPECT_STREQ(e.what(), "Device did not acknowledge leave command");
  }
  // Another reply type: a status reply within 10 s would be taken for the leave's.
  EXPECT_TRUE(client.get_config()) << "the connection survives a missing answer";
}

TEST_F(ClientSim, AnIgnoredCommandIsAcknowledgedButChangesNothing) {
  UnitSim sim({"--no-discovery", "--quiet", "--log-interval", "0", "--tx-power", "10", "--ignore",
               "tx-power,set-role"});
  BridgeClient client(sim.host(), sim.mgmt_port(), 1.5);
  // Succeeds although the unit stays at 10 dBm, because the client goes by the acknowledgement and
  // does not read the value back.
  EXPECT_TRUE(client.set_tx_power(20));
  EXPECT_TRUE(client.set_role(qiro::ROLE_ROUTER));
  EXPECT_TRUE(client.set_hostname("kept"));
  const auto status = client.get_status();
  const auto config = client.get_config();
  ASSERT_TRUE(status && config);
  EXPECT_EQ(status->tx_power_dbm, 10) << "the acknowledged change was not carried out";
  EXPECT_EQ(status->active_role, qiro::ROLE_COORDINATOR);
  EXPECT_EQ(config->hostname, "kept") << "only the named commands are ignored";
}

TEST_F(ClientSim, ALateAcknowledgementIsNotTakenByTheNextCommand) {
  // The role change is acknowledged 4 s late, after its 3 s wait, while the restart after it
  // waits; the unit never acknowledges the restart.
  UnitSim sim({"--no-discovery", "--quiet", "--log-interval", "0", "--delay", "set-role=4",
               "--no-restart-ack"});
  BridgeClient client(sim.host(), sim.mgmt_port(), 1.5);
  // With the command sent at 0 s, this wait ends at about 3 s and the acknowledgement comes at 4
  // s. That is 1 s into the restart's own 3 s wait, so a client that matched replies by type alone
  // would take it as the restart's.
  EXPECT_THROW(client.set_role(qiro::ROLE_ROUTER), qiro::QiroError);
  try {
    client.restart(3.0);
    ADD_FAILURE() << "the restart took the role change's acknowledgement";
  } catch (const qiro::QiroError& e) {
    EXPECT_STREQ(e.what(), "Device did not acknowledge restart command");
  }
}

TEST_F(ClientSim, TunnelPeerActions) {
  UnitSim with_peer({"--no-discovery", "--quiet", "--peer-ip", "192.168.1.20"});
  BridgeClient client(with_peer.host(), with_peer.mgmt_port(), 1.5);
  // Both actions return the address of the peer they acted on, here the one given by --peer-ip.
  EXPECT_EQ(client.steer_peer(), "192.168.1.20");
  EXPECT_EQ(client.reset_peer_nvram(), "192.168.1.20");

  UnitSim no_peer({"--no-discovery", "--quiet"});
  BridgeClient alone(no_peer.host(), no_peer.mgmt_port(), 1.5);
  // Without a peer there is no address to return, and the client throws instead of giving an empty
  // text.
  EXPECT_THROW(alone.steer_peer(), qiro::QiroError);
}

// A heartbeat, and a flood, which the simulator holds back until someone connects.
TEST_F(ClientSim, LogLinesArriveThroughTheCallback) {
  struct Case {
    std::string interval;
    std::size_t lines;
  };
  for (const Case& c : {Case{"0.1", 2}, Case{"0.001", 500}}) {
    SCOPED_TRACE(c.interval);
    UnitSim sim({"--no-discovery", "--quiet", "--log-interval", c.interval});
    std::mutex m;  // guards lines
    std::condition_variable cv;
    std::vector<std::string> lines;
    BridgeClient client(sim.host(), sim.mgmt_port(), 1.5, [&](const std::string& line) {
      std::lock_guard lock(m);
      lines.push_back(line);
      cv.notify_all();
    });
    client.connect();
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return lines.size() >= c.lines; })) << lines.size();
    EXPECT_FALSE(lines.front().empty());
  }
}

TEST_F(ClientSim, DamagedAndSplitRepliesStillDecode) {
  // Log lines pushed meanwhile get the same treatment as the replies.
  for (const std::vector<std::string>& fault :
       {std::vector<std::string>{"--garbage", "--log-interval", "0.05"},
        std::vector<std::string>{"--split", "3", "--log-interval", "0.5"}}) {
    SCOPED_TRACE(fault.front());
    std::vector<std::string> args{"--no-discovery", "--quiet"};
    args.insert(args.end(), fault.begin(), fault.end());
    UnitSim sim(args);
    BridgeClient client(sim.host(), sim.mgmt_port(), 2.0);
    // Several rounds on one connection show that the decoder finds the next reply again after
    // damaged or split input, not just the first one.
    for (int i = 0; i < 5; ++i) {
      auto status = client.get_status();
      ASSERT_TRUE(status);
      EXPECT_EQ(status->board_name, "KEVA-MG24");
      ASSERT_TRUE(client.get_config());
    }
  }
}

TEST_F(ClientSim, RestartEndsTheConnectionAndTheNextCommandReconnects) {
  UnitSim sim({"--no-discovery", "--quiet", "--reboot-delay", "0.2"});
  BridgeClient client(sim.host(), sim.mgmt_port(), 1.5);
  EXPECT_TRUE(client.restart());
  // The acknowledgement comes before the unit goes down, so the end of the connection is polled
  // for, up to 100 times 20 ms, or 2 s.
  for (int i = 0; i < 100 && client.is_connected(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(client.is_connected()) << "the unit did not end the connection";
  // The client is never told to reconnect; the query does it. Until the unit listens again the
  // attempt fails with a std::system_error, which when_back_up retries.
  auto status = when_back_up([&] { return client.get_status(); });
  ASSERT_TRUE(status);
  EXPECT_EQ(status->boot_reason, qiro::BOOT_REASON_SOFTWARE);
}

TEST_F(ClientSim, WholeFirmwareTransfer) {
  UnitSim sim({"--no-discovery", "--quiet", "--reboot-delay", "0.2", "--ota-version", "9.9.9"});
  BridgeClient client(sim.host(), sim.mgmt_port(), 1.5);
  std::vector<std::string> texts;
  std::uint64_t last_done = 0;
  // One byte more than a full 1024-byte chunk, so the transfer needs a second chunk that carries a
  // single byte.
  const Bytes image = image_for("KEVA-MG24", 1025);
  EXPECT_TRUE(client.flash_firmware(
      image, [&](std::uint64_t done, std::uint64_t total, const std::string& text) {
        EXPECT_EQ(total, image.size());
        // Progress may repeat a value, as in steps that send no data, but must not go back.
        EXPECT_GE(done, last_done);
        last_done = done;
        texts.push_back(text);
      }));
  // Has to stop the test on a mismatch, since the lines below index into texts. Index 2 is the
  // report after the second and last chunk, hence 100%.
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts.front(), "Erasing flash slot...");
  EXPECT_EQ(texts[2], "100%");
  EXPECT_EQ(texts.back(), "Rebooting and installing firmware...");

  // The unit reboots into the image and ends the connection.
  for (int i = 0; i < 100 && client.is_connected(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(client.is_connected());
  auto status = when_back_up([&] { return client.get_status(); });
  ASSERT_TRUE(status);
  // The version given by --ota-version appears only if the unit really started the new image; the
  // boot reason tells this from a plain restart.
  EXPECT_EQ(status->firmware_version, "9.9.9");
  EXPECT_EQ(status->boot_reason, qiro::BOOT_REASON_OTA_INSTALLED);
}

TEST_F(ClientSim, FirmwareFaults) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string image_model;
    std::string error;
  };
  // An empty error text means that the transfer must succeed. The board name belongs to the
  // simulator and the model to the image, so the mismatch case changes only the board.
  const Case cases[] = {
      {"begin busy",
       {"--ota-fail", "begin=BUSY"},
       "KEVA-MG24",
       "OTA_BEGIN failed with status OTA_BUSY (1)"},
      {"second chunk storage error",
       {"--ota-fail", "chunk:2=STORAGE_ERR"},
       "KEVA-MG24",
       "OTA_CHUNK at offset 1024 failed with status OTA_STORAGE_ERR (4)"},
      {"silent after the first chunk",
       {"--silent-after-chunks", "1"},
       "KEVA-MG24",
       "Target timed out responding to OTA_CHUNK at offset 1024"},
      {"verification failure",
       {"--ota-fail", "finish=VERIFY_FAIL"},
       "KEVA-MG24",
       "OTA verification failed with status OTA_VERIFY_FAIL (3)"},
      {"model mismatch",
       {"--board-name", "KEVA-MG26"},
       "KEVA-MG24",
       "Firmware image is for 'KEVA-MG24', but target device is 'KEVA-MG26' (OTA ID 90)"},
      {"rebooting counts as verified", {"--ota-finish-status", "REBOOTING"}, "KEVA-MG24", ""},
      {"DIY fits every board", {"--board-name", "KEVA-MG26"}, "DIY", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--no-discovery", "--quiet", "--log-interval", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    UnitSim sim(args);
    // A short timeout keeps the case with the silent unit quick.
    BridgeClient client(sim.host(), sim.mgmt_port(), 0.5);
    std::string error;
    try {
      // 3000 bytes make chunks of 1024, 1024 and 952, so the faults at offset 1024 hit a chunk in
      // the middle of the transfer.
      EXPECT_TRUE(client.flash_firmware(image_for(c.image_model, 3000)));
    } catch (const qiro::OtaError& e) {
      error = e.what();
    }
    // The text stays empty unless an OtaError was caught, so this one comparison covers both the
    // failing and the succeeding cases.
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
