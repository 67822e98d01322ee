// The bridge's unit configuration commands against a scripted unit: the exact frames each
// command puts on the wire, the refusals that send nothing, the recovery refusals, and the
// numbered messages that carry the unit's and the library's own texts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/bridge_on_fake_unit.hpp"
#include "integration/support/fake_unit.hpp"
#include "protocol_bridge/operations.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "qiro/client.hpp"
#include "unit/support/protocol_bridge_test_access.hpp"

namespace {

using qiro::app::Json;
using Access = qiro::app::ProtocolBridgeTestAccess;
using qiro::app::ProtocolBridge;
using qiro::test::FakeUnit;
using qiro::test::frame_hex;
using Frames = std::vector<std::string>;

// Building the string from a list of four chars keeps zero bytes: bytes4(10, 0, 0, 1) is four
// bytes long, where a C string would end after the first. The first octet comes first.
std::string bytes4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                     static_cast<char>(d)};
}
const std::string NO_ADDRESS = bytes4(0, 0, 0, 0);

// Expected frames go through the same protobuf serialization as real requests, so the tests
// compare field values and framing without spelling out each payload by hand.
std::string frame(unsigned type, const google::protobuf::Message& message) {
  return frame_hex(type, message.SerializeAsString());
}

// The port is fixed because save_config() takes no port argument; every target frame expected here
// carries 6601.
std::string config_target(int mode, const std::string& ip) {
  qiro::ConfigTargetRequest m;
  m.set_mode(static_cast<qiro::BridgeMode>(mode));
  m.set_target_ip(ip);
  m.set_target_port(6601);
  return frame(qiro::PKT_TYPE_CONFIG_TARGET, m);
}

// The clear-Master-IP and factory-reset commands share this message, so a test has to pass both
// the packet type and the matching action.
std::string network_action(unsigned type, qiro::NetworkAction action) {
  qiro::NetworkActionRequest m;
  m.set_action(action);
  return frame(type, m);
}

// Addresses are passed as four raw bytes, not as dotted text; use NO_ADDRESS for one the caller
// left out. The three flags travel in the same message as the addresses, which is why the bridge
// has to know them before it can change an address.
std::string set_net_config(int ip_mode, const std::string& ip, const std::string& mask,
                           const std::string& gw, const std::string& dns, bool tls, bool auth,
                           bool rawmac, const std::string& hostname) {
  qiro::SetNetworkConfigRequest m;
  m.set_ip_mode(static_cast<qiro::IpAssignmentMode>(ip_mode));
  m.mutable_ipv4()->set_ip(ip);
  m.mutable_ipv4()->set_netmask(mask);
  m.mutable_ipv4()->set_gateway(gw);
  m.mutable_ipv4()->set_dns(dns);
  m.set_tls_enabled(tls);
  m.set_auth_enabled(auth);
  m.set_rawmac_enabled(rawmac);
  m.set_hostname(hostname);
  return frame(qiro::PKT_TYPE_SET_NET_CONFIG, m);
}

// The name goes in as given. Callers pass the trimmed form, since that is what the bridge is
// expected to send.
std::string set_hostname_frame(const std::string& name) {
  qiro::SetHostnameRequest m;
  m.set_hostname(name);
  return frame(qiro::PKT_TYPE_SET_HOSTNAME, m);
}

// Spelled out as wire bytes, so that one expectation does not depend on the helper that formats
// the others.
const std::string STATUS_REQ = "55 96 00 00 C3";
const std::string GET_CONFIG = frame_hex(qiro::PKT_TYPE_GET_CONFIG);

// Thirty-one letters outside ASCII: 62 bytes of UTF-8.
std::string greek_letters(std::size_t n) {
  // Each letter takes two bytes, which separates a limit on characters from a limit on bytes: 31
  // letters must pass although they fill 62 bytes, and 32 must be refused.
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "\xCE\xB1";
  return s;
}

// Tests here follow one pattern: clear the unit's record, call one operation, then compare
// frames_sent() with the expected list. Without the clear, the list would also hold the frames of
// connecting and the previous barrier.
class BridgeConfiguration : public qiro::test::BridgeOnFakeUnit {
 protected:
  // The frames the unit received since the last clear. A telemetry request sent afterwards
  // over the same stream is the barrier (none of these commands sends one): whatever the
  // operation sent arrives before it.
  Frames frames_sent(FakeUnit& unit) {
    // The barrier has to be answered, so a test that uses frames_sent() must not silence telemetry
    // on its unit.
    EXPECT_EQ(bridge_->get_telemetry()["success"], true);
    EXPECT_TRUE(unit.wait_for(qiro::PKT_TYPE_TELEMETRY_REQ));
    Frames frames = unit.received_hex();
    // A different last frame means that something arrived after the barrier, so the list cannot be
    // trusted to be complete. It is returned uncut to show up in the caller's comparison.
    if (frames.empty() || frames.back() != frame_hex(qiro::PKT_TYPE_TELEMETRY_REQ)) {
      ADD_FAILURE() << "the barrier did not come last";
      return frames;
    }
    // With the barrier removed, an empty list proves that the operation sent nothing.
    frames.pop_back();
    return frames;
  }
};

// Several of these arguments would be refused on their own: a bad address, an unknown IP mode, a
// name of 40 characters, 31 dBm. Getting 101 for all of them fixes the order of the tests: the
// connection is checked before the arguments.
TEST_F(BridgeConfiguration, EveryOperationWithoutAConnectionGivesError101) {
  // Called through the operation table by parameter name, as a page or the RPC mode does.
  struct Case {
    const char* operation;
    Json params;
  };
  const std::vector<Case> cases = {
      {"save_config", {{"mode", 1}, {"target_ip", "not-an-ip"}, {"auto_discover", true}}},
      {"set_network_config", {{"mode", "bogus"}}},
      {"set_hostname", {{"hostname", std::string(40, 'x')}}},
      {"set_role", {{"role", 1}}},
      {"set_tx_power", {{"power_dbm", 31}}},
      {"reset_target", Json::object()},
      {"reset_nvram", Json::object()},
      {"ping", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    Json r = qiro::app::OperationTable::instance().call(*bridge_, c.operation, c.params);
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping;
    // without them the commas inside would split the macro's arguments.
    EXPECT_EQ(r, (Json{{"success", false}, {"error", "[Error 101] Not connected to a device"}}));
  }
}

// All cases run in table order on one connection, so each must leave the unit fit for the next.
// The stored flags are a mix of true and false, which exposes a network configuration that sends
// fixed defaults in place of the values read from the unit.
TEST_F(BridgeConfiguration, EachCommandSendsExactlyItsFrames) {
  FakeUnit unit;
  unit.set_config(qiro::test::stored_config(/*tls=*/true, /*auth=*/false, /*rawmac=*/true));
  connect(unit);

  // Only the listed keys are compared. The records read back, such as "config" and "status", are
  // left to ResultsCarryTheReadBackRecords.
  struct Case {
    const char* name;
    std::function<Json(ProtocolBridge&)> call;
    Frames frames;
    Json expected;  // keys of the result checked for equality
  };
  // The frame lists fix the order as well as the content. save_config reads the configuration back
  // after its command, and set_hostname and set_role read the status back, while
  // set_network_config reads the configuration before it writes. In the short address "10.1" the
  // last number fills the remaining bytes, giving 10.0.0.1. Role 1 is sent as the payload 08 01,
  // but role 2 becomes the coordinator, whose frame has an empty payload because a field with its
  // default value is not serialized.
  const std::vector<Case> cases = {
      {"save_config REMOTE with a Master IP",
       [](ProtocolBridge& b) { return b.save_config(1, "192.168.1.10"); },
       {config_target(qiro::MODE_CLIENT, bytes4(192, 168, 1, 10)), GET_CONFIG},
       {{"success", true}}},
      {"save_config MASTER without an address sends 0.0.0.0",
       [](ProtocolBridge& b) { return b.save_config(0, std::nullopt); },
       {config_target(qiro::MODE_SERVER, NO_ADDRESS), GET_CONFIG},
       {{"success", true}}},
      {"save_config mode 7 counts as MASTER, short address form",
       [](ProtocolBridge& b) { return b.save_config(7, "10.1"); },
       {config_target(qiro::MODE_SERVER, bytes4(10, 0, 0, 1)), GET_CONFIG},
       {{"success", true}}},
      {"save_config with auto-discover sends only the clear-Master-IP command",
       [](ProtocolBridge& b) { return b.save_config(1, "192.168.1.10", true); },
       {network_action(qiro::PKT_TYPE_RESET_TARGET, qiro::ACTION_RESET_TARGET), GET_CONFIG},
       {{"success", true}}},
      {"set_network_config static keeps the stored flags",
       [](ProtocolBridge& b) {
         // The mode is trimmed and its case ignored. The configuration is read first because the
         // request carries the TLS, auth and raw MAC flags too; sending it without the unit's
         // current values would change them as a side effect.
         return b.set_network_config(" static ", "192.168.1.50", "255.255.255.0", "192.168.1.1",
                                     "8.8.8.8", "qiro-lab");
       },
       {GET_CONFIG,
        set_net_config(qiro::IP_MODE_STATIC, bytes4(192, 168, 1, 50), bytes4(255, 255, 255, 0),
                       bytes4(192, 168, 1, 1), bytes4(8, 8, 8, 8), true, false, true, "qiro-lab")},
       {{"success", true}, {"ip_mode", "STATIC"}, {"ip", "192.168.1.50"}}},
      {"set_network_config mode 1 as text",
       [](ProtocolBridge& b) { return b.set_network_config("1", "10.0.0.9"); },
       {GET_CONFIG, set_net_config(qiro::IP_MODE_STATIC, bytes4(10, 0, 0, 9), NO_ADDRESS,
                                   NO_ADDRESS, NO_ADDRESS, true, false, true, "")},
       {{"success", true}, {"ip_mode", "STATIC"}, {"ip", "10.0.0.9"}}},
      {"set_network_config dhcp in lower case sends zero addresses",
       [](ProtocolBridge& b) { return b.set_network_config("dhcp"); },
       {GET_CONFIG, set_net_config(qiro::IP_MODE_DHCP, NO_ADDRESS, NO_ADDRESS, NO_ADDRESS,
                                   NO_ADDRESS, true, false, true, "")},
       {{"success", true}, {"ip_mode", "DHCP"}, {"ip", nullptr}}},
      {"set_network_config DHCP still passes the given addresses",
       [](ProtocolBridge& b) {
         return b.set_network_config("0", "10.0.0.9", std::nullopt, "10.0.0.1");
       },
       {GET_CONFIG, set_net_config(qiro::IP_MODE_DHCP, bytes4(10, 0, 0, 9), NO_ADDRESS,
                                   bytes4(10, 0, 0, 1), NO_ADDRESS, true, false, true, "")},
       {{"success", true}, {"ip_mode", "DHCP"}, {"ip", "10.0.0.9"}}},
      {"set_hostname trims and reads the status back",
       [](ProtocolBridge& b) { return b.set_hostname("  " + std::string(31, 'h') + "\t "); },
       {set_hostname_frame(std::string(31, 'h')), STATUS_REQ},
       {{"success", true}, {"hostname", std::string(31, 'h')}}},
      {"set_hostname counts characters, not bytes",
       [](ProtocolBridge& b) { return b.set_hostname(greek_letters(31)); },
       {set_hostname_frame(greek_letters(31)), STATUS_REQ},
       {{"success", true}, {"hostname", greek_letters(31)}}},
      {"set_hostname with an empty name",
       [](ProtocolBridge& b) { return b.set_hostname("   "); },
       {set_hostname_frame(""), STATUS_REQ},
       {{"success", true}, {"hostname", ""}}},
      {"set_role 1 is router",
       [](ProtocolBridge& b) { return b.set_role(1); },
       {frame_hex(qiro::PKT_TYPE_SET_ROLE, "\x08\x01"), STATUS_REQ},
       {{"success", true}}},
      {"set_role 2 is coordinator",
       [](ProtocolBridge& b) { return b.set_role(2); },
       {frame_hex(qiro::PKT_TYPE_SET_ROLE), STATUS_REQ},
       {{"success", true}}},
      {"set_tx_power -5 (zigzag)",
       [](ProtocolBridge& b) { return b.set_tx_power(-5); },
       {"55 94 00 02 08 09 C2"},
       {{"success", true}}},
      {"set_tx_power at both limits",
       [](ProtocolBridge& b) {
         // The second call is made only if the first succeeded, so a refused lower limit is what
         // the case reports. Zigzag coding maps -30 to 2 * 30 - 1 = 59 (3B) and 30 to 2 * 30 = 60
         // (3C); in the case above, -5 becomes 9. Neither call reads anything back, so two frames
         // are expected in all.
         Json low = b.set_tx_power(-30);
         return low["success"] == true ? b.set_tx_power(30) : low;
       },
       {frame_hex(qiro::PKT_TYPE_SET_TX_POWER, "\x08\x3B"),
        frame_hex(qiro::PKT_TYPE_SET_TX_POWER, "\x08\x3C")},
       {{"success", true}}},
      {"reset_target",
       [](ProtocolBridge& b) { return b.reset_target(); },
       {network_action(qiro::PKT_TYPE_RESET_TARGET, qiro::ACTION_RESET_TARGET)},
       {{"success", true}}},
      {"reset_nvram",
       [](ProtocolBridge& b) { return b.reset_nvram(); },
       {network_action(qiro::PKT_TYPE_RESET_NVRAM, qiro::ACTION_RESET_NVRAM)},
       {{"success", true}}},
      {"ping",
       [](ProtocolBridge& b) { return b.ping(); },
       {frame_hex(qiro::PKT_TYPE_BOOT_PING)},
       {{"success", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what connecting and the previous case left in the record, including that case's
    // barrier.
    unit.clear();
    Json r = c.call(*bridge_);
    // Indexing a missing key yields null instead of throwing, so an absent key shows up as a
    // mismatch against a non-null expected value, and the dump shows the whole result.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(r[key], value) << r.dump();
    // The order of keys is part of the result: "success" comes first even where "config",
    // "hostname" or "ip" would precede it alphabetically.
    EXPECT_EQ(r.begin().key(), "success");
    // This has to come after the call under test, since it sends a telemetry request of its own.
    EXPECT_EQ(frames_sent(unit), c.frames);
  }
}

// Covers the part of the results that the frame table leaves out: the record that a command reads
// back after it was acknowledged, and what stands in its place when the unit stays silent.
TEST_F(BridgeConfiguration, ResultsCarryTheReadBackRecords) {
  FakeUnit unit;
  connect(unit);

  Json saved = bridge_->save_config(1, "192.168.1.10");
  // Asserted, not just expected, because the lines below index into the record.
  ASSERT_TRUE(saved["config"].is_object()) << saved.dump();
  EXPECT_EQ(saved["config"]["hostname"], "qiro-test");
  EXPECT_EQ(saved["config"]["target_port"], 6601);

  Json role = bridge_->set_role(1);
  ASSERT_TRUE(role["status"].is_object()) << role.dump();
  EXPECT_EQ(role["status"]["hostname"], "qiro-test");
  // The raw form of the address must not leak into the status handed to callers.
  EXPECT_FALSE(role["status"].contains("raw_ip_address"));

  // No answer to the read-back is not an error: the record is null.
  unit.silence(qiro::PKT_TYPE_GET_CONFIG);
  // Only the read-backs are silenced; the commands themselves are still acknowledged. That is why
  // both calls below report success, after waiting in vain for the record.
  unit.silence(qiro::PKT_TYPE_STATUS_REQ);
  EXPECT_EQ(bridge_->save_config(0, std::nullopt), (Json{{"success", true}, {"config", nullptr}}));
  EXPECT_EQ(bridge_->set_role(0), (Json{{"success", true}, {"status", nullptr}}));
}

// Each case is refused by the bridge itself. The limits are tested one step beyond the values
// accepted in EachCommandSendsExactlyItsFrames: 32 characters against 31, and 31 dBm against 30 in
// both directions.
TEST_F(BridgeConfiguration, RefusalsAndArgumentErrorsSendNothing) {
  FakeUnit unit;
  connect(unit);

  struct Case {
    const char* name;
    std::function<Json(ProtocolBridge&)> call;
    std::string error;
    Frames frames;
  };
  // The expected texts also fix what is quoted. The IP mode is trimmed for the comparison but
  // reported as passed, blanks included, and a bad Master IP appears in full. Auto-discover is
  // refused for mode 2 as well as 0, in line with mode 7 counting as MASTER elsewhere.
  const std::vector<Case> cases = {
      {"tx power 31",
       [](ProtocolBridge& b) { return b.set_tx_power(31); },
       "[Error 302] Set TX power failed: TX power must be between -30 and +30 dBm",
       {}},
      {"tx power -31",
       [](ProtocolBridge& b) { return b.set_tx_power(-31); },
       "[Error 302] Set TX power failed: TX power must be between -30 and +30 dBm",
       {}},
      // Built with append: GCC 12 wrongly reports " " + std::string(...) under -Wrestrict.
      {"hostname of 32 characters after trimming",
       [](ProtocolBridge& b) {
         // The argument is 34 characters long and 32 after trimming, so it is still one over the
         // limit.
         return b.set_hostname(std::string(" ").append(32, 'h').append(" "));
       },
       "[Error 214] Hostname exceeds maximum length of 31 characters",
       {}},
      {"hostname of 32 letters outside ASCII",
       [](ProtocolBridge& b) { return b.set_hostname(greek_letters(32)); },
       "[Error 214] Hostname exceeds maximum length of 31 characters",
       {}},
      {"static without an address",
       [](ProtocolBridge& b) { return b.set_network_config(" Static "); },
       "[Error 210] Static IP address must be provided",
       {}},
      {"static with an empty address",
       [](ProtocolBridge& b) { return b.set_network_config("STATIC", ""); },
       "[Error 210] Static IP address must be provided",
       {}},
      {"invalid IP mode quoted as passed",
       [](ProtocolBridge& b) { return b.set_network_config(" auto ", "10.0.0.1"); },
       "[Error 211] Invalid IP mode ' auto '. Must be 'DHCP' or 'STATIC'",
       {}},
      {"auto-discover in MASTER mode",
       [](ProtocolBridge& b) { return b.save_config(0, std::nullopt, true); },
       "[Error 216] Auto-Discover is only available in REMOTE mode",
       {}},
      {"auto-discover with mode 2",
       [](ProtocolBridge& b) { return b.save_config(2, "10.0.0.1", true); },
       "[Error 216] Auto-Discover is only available in REMOTE mode",
       {}},
      {"Master IP that is not an address",
       [](ProtocolBridge& b) { return b.save_config(1, "192.168.1.300"); },
       "[Error 209] Config apply failed: Invalid IPv4 address: 192.168.1.300",
       {}},
      // The stored flags are read first; the bad address stops the request itself.
      {"network address that is not an address",
       [](ProtocolBridge& b) { return b.set_network_config("STATIC", "10.0.0.1", "255.255.0.x"); },
       "",
       {GET_CONFIG}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unit.clear();
    Json r = c.call(*bridge_);
    // A refusal holds "success" and "error" and nothing else, so a caller never finds a
    // half-filled record beside the error.
    ASSERT_EQ(r.size(), 2u) << r.dump();
    EXPECT_EQ(r["success"], false);
    // An empty text marks the case where only the fixed start of the message is compared and the
    // detail after it is left open.
    if (c.error.empty()) {
      const std::string prefix =
          "[Error 212] Invalid IP address: Invalid IPv4 address format in network configuration: ";
      EXPECT_EQ(r["error"].get<std::string>().rfind(prefix, 0), 0u) << r.dump();
    } else {
      EXPECT_EQ(r["error"], c.error);
    }
    // For most cases this list is empty. The bad netmask is the exception: it is found only while
    // the request is being built, after the configuration was read.
    EXPECT_EQ(frames_sent(unit), c.frames);
  }
}

TEST_F(BridgeConfiguration, RecoveryRefusalsAreJudgedOnTheLastStatusRead) {
  FakeUnit unit;
  // Set before connecting, because the bridge judges recovery by the status it read last, and
  // connecting is the first such read.
  unit.set_status(qiro::test::recovery_status());
  connect(unit);

  struct Case {
    const char* name;
    std::function<Json(ProtocolBridge&)> call;
    std::string error;
  };
  // Where an argument is bad too, the recovery error must win: without recovery, auto-discover in
  // MASTER mode would give 216, the name of 40 characters 214, and 99 dBm 302. Each operation has
  // its own code, apart from the two that share 207.
  const std::vector<Case> refused = {
      // 207 comes before the auto-discover test.
      {"save_config", [](ProtocolBridge& b) { return b.save_config(0, std::nullopt, true); },
       "[Error 207] NVM3 configuration is not supported in Recovery Mode"},
      {"set_hostname", [](ProtocolBridge& b) { return b.set_hostname(std::string(40, 'x')); },
       "[Error 207] NVM3 configuration is not supported in Recovery Mode"},
      {"set_role", [](ProtocolBridge& b) { return b.set_role(1); },
       "[Error 305] Role switching is not supported in Recovery Mode"},
      {"set_tx_power", [](ProtocolBridge& b) { return b.set_tx_power(99); },
       "[Error 306] TX Power setting is not supported in Recovery Mode"},
      {"reset_target", [](ProtocolBridge& b) { return b.reset_target(); },
       "[Error 309] Clearing the Master IP is not supported in Recovery Mode"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    unit.clear();
    EXPECT_EQ(c.call(*bridge_), (Json{{"success", false}, {"error", c.error}}));
    // The refusal rests on the stored status alone; the unit is not asked again.
    EXPECT_EQ(frames_sent(unit), Frames{});
  }

  // Allowed in recovery: the factory reset, and the IP settings with the flags as false and
  // no configuration read.
  unit.clear();
  EXPECT_EQ(bridge_->reset_nvram(), (Json{{"success", true}}));
  EXPECT_EQ(bridge_->set_network_config("DHCP"),
            (Json{{"success", true}, {"ip_mode", "DHCP"}, {"ip", nullptr}}));
  // The record was cleared once for both calls, so this list also fixes their order and shows that
  // no GET_CONFIG came between them.
  EXPECT_EQ(frames_sent(unit),
            (Frames{network_action(qiro::PKT_TYPE_RESET_NVRAM, qiro::ACTION_RESET_NVRAM),
                    set_net_config(qiro::IP_MODE_DHCP, NO_ADDRESS, NO_ADDRESS, NO_ADDRESS,
                                   NO_ADDRESS, false, false, false, "")}));
}

// The bridge does not notice by itself that a unit changed state. This follows the stored status
// from normal to recovery over a single connection.
TEST_F(BridgeConfiguration, StatusReadBackReplacesTheActiveStatus) {
  FakeUnit unit;
  connect(unit);
  // Shows that the command is allowed under the status read at connect, so the refusal at the end
  // can only come from the newer one.
  EXPECT_EQ(bridge_->set_tx_power(5)["success"], true);

  // The unit fell back to its recovery image; the hostname read-back learns it.
  unit.set_status(qiro::test::recovery_status());
  // set_hostname reads the status back and the bridge keeps it. set_tx_power has no read-back and
  // could not have learned of the change on its own.
  EXPECT_EQ(bridge_->set_hostname("lab")["success"], true);
  EXPECT_EQ(bridge_->set_tx_power(5)["error"],
            "[Error 306] TX Power setting is not supported in Recovery Mode");
}

// Separates two kinds of failure: a unit that answers with an error status, whose number goes into
// the text, and one that does not answer at all.
TEST_F(BridgeConfiguration, UnitRejectionsAndMissingAnswersKeepTheirTexts) {
  FakeUnit unit;
  unit.set_ack_code(qiro::PKT_TYPE_SET_NET_CONFIG, qiro::STATUS_ERR_APPLY);
  unit.set_ack_code(qiro::PKT_TYPE_SET_HOSTNAME, qiro::STATUS_ERR_INVALID_PARAM);
  unit.set_ack_code(qiro::PKT_TYPE_CONFIG_TARGET, qiro::STATUS_ERR_APPLY);
  unit.silence(qiro::PKT_TYPE_SET_ROLE);
  connect(unit);

  // The configuration read that precedes this write is still answered; only the write is rejected.
  EXPECT_EQ(bridge_->set_network_config("DHCP")["error"],
            "[Error 213] Failed to set network config: Network configuration rejected (status 3)");
  EXPECT_EQ(bridge_->set_hostname("lab")["error"],
            "[Error 215] Failed to set hostname: Set hostname rejected (status 1)");
  // The target configuration takes any acknowledgement without testing its status.
  EXPECT_EQ(bridge_->save_config(1, "10.0.0.1")["success"], true);
  // No acknowledgement arrives here, so the text speaks of a missing answer and carries no status
  // number.
  EXPECT_EQ(bridge_->set_role(1)["error"],
            "[Error 301] Setting role failed: Device did not acknowledge set_role command");
}

TEST_F(BridgeConfiguration, AUnitThatWentAwayGivesEachOperationsOwnCode) {
  // Held by pointer so that the unit can be destroyed in the middle of the test while the bridge
  // keeps its client.
  auto unit = std::make_unique<FakeUnit>();
  connect(*unit);
  unit.reset();  // the port now refuses connections; the client's reconnect fails
  auto client = Access::active_client(*bridge_);
  ASSERT_TRUE(client);
  // Polls for up to 100 * 20 ms = 2 s, since the client learns of the closed stream only some time
  // after the unit is gone.
  for (int i = 0; i < 100 && client->is_connected(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Going on while the client still counts as connected would make the outcome of the first case
  // depend on timing.
  ASSERT_FALSE(client->is_connected()) << "the client has not seen the stream end";

  struct Case {
    const char* name;
    std::function<Json(ProtocolBridge&)> call;
    std::string prefix;
  };
  // All arguments are valid and the stored status is a normal one, so neither the argument checks
  // nor the recovery checks can answer first; the error has to come from the attempt to send.
  const std::vector<Case> cases = {
      {"ping", [](ProtocolBridge& b) { return b.ping(); }, "[Error 312] Ping failed: "},
      {"save_config", [](ProtocolBridge& b) { return b.save_config(1, "10.0.0.1"); },
       "[Error 209] Config apply failed: "},
      {"reset_nvram", [](ProtocolBridge& b) { return b.reset_nvram(); },
       "[Error 311] Reset NVRAM failed: "},
      {"reset_target", [](ProtocolBridge& b) { return b.reset_target(); },
       "[Error 310] Clearing the Master IP failed: "},
      {"set_tx_power", [](ProtocolBridge& b) { return b.set_tx_power(0); },
       "[Error 302] Set TX power failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = c.call(*bridge_);
    ASSERT_EQ(r["success"], false) << r.dump();
    const std::string error = r["error"];
    // rfind() with position 0 matches only at the start, so a result of 0 means that the text
    // begins with the prefix.
    EXPECT_EQ(error.rfind(c.prefix, 0), 0u) << error;
    // The system's wording differs between platforms, so the test asks only that some text is
    // there.
    EXPECT_GT(error.size(), c.prefix.size()) << "the OS error's text follows the prefix";
  }
}

}  // namespace
