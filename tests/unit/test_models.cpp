// Unit records: decoding from messages and payloads, absent values, fallback names, derived
// values, the configuration's way back into a message, and the announcement's checks.
#include "qiro/models.hpp"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qiro/exceptions.hpp"
#include "qiro/hex.hpp"

namespace qiro::models {
namespace {

// Builds protobuf messages by hand, decodes them through from_payload or from_proto, and compares
// the resulting records with expected ones written out in full. The payload route serializes
// first, so wire parsing is exercised as well as field copying. The accessors for names, versions
// and percentages are then checked on those records, and the configuration record is also turned
// back into a message. Records are compared as a whole with ==, so a member that decodes wrongly
// fails a test even if no line names it. The tests share only constants and message builders, and
// can run in any order.
const Bytes kZero4(4, '\0');
// Takes unsigned values so callers can write 192 or 0xC0 directly. The casts are needed because a
// braced list of char rejects narrowing, and values above 127 keep their bit pattern even where
// char is signed.
Bytes bytes4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return Bytes{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
               static_cast<char>(d)};
}

// ---- address formatting ------------------------------------------------------------------

TEST(FormatHex, UpperCasePairsJoinedByColons) {
  EXPECT_EQ(_format_hex(""), "");
  // The explicit length 6 matters: the data starts with a zero byte, and building the string from
  // the bare literal would stop there and give an empty string.
  EXPECT_EQ(_format_hex(std::string("\x00\x1A\x2B\x3C\x4D\x5E", 6)), "00:1A:2B:3C:4D:5E");
  EXPECT_EQ(_format_hex("\x01\x02\x03\x04\x05\x06\x07\xFF"), "01:02:03:04:05:06:07:FF");
  EXPECT_EQ(_format_hex("\xAB"), "AB");
  // The text variant takes an address that is already formatted and only raises its letters to
  // upper case; the colons stay where they are.
  EXPECT_EQ(_format_hex_text("00:1a:2b:cc"), "00:1A:2B:CC");
}

TEST(ToHex, SeparatorAndLetterCaseAsAsked) {
  // Holds a zero byte, a value below 0xA0 and two letter-only high digits, so lost leading zeros,
  // sign extension of char and letter case would each show.
  const std::string bytes("\x00\x9f\xA0\xff", 4);
  EXPECT_EQ(to_hex(bytes), "009FA0FF");
  EXPECT_EQ(to_hex(bytes, " "), "00 9F A0 FF");
  // The empty second argument means no separator; it has to be given here only to reach the
  // letter-case argument.
  EXPECT_EQ(to_hex(bytes, {}, HexCase::lower), "009fa0ff");
  EXPECT_EQ(to_hex(bytes, ", "), "00, 9F, A0, FF");
  // With no bytes there is no pair to separate, so the separator must not appear on its own.
  EXPECT_EQ(to_hex("", ":"), "");
}

TEST(FormatIpv4, OnlyFourNonZeroBytesGiveText) {
  EXPECT_EQ(_format_ipv4(bytes4(0xC0, 0xA8, 1, 10)), "192.168.1.10");
  // One non-zero byte is enough to make an address usable; only four zero bytes count as "no
  // address".
  EXPECT_EQ(_format_ipv4(bytes4(0, 0, 0, 1)), "0.0.0.1");
  EXPECT_EQ(_format_ipv4(bytes4(255, 255, 255, 255)), "255.255.255.255");
  // The lengths 0, 3 and 5 surround the accepted length 4, and the zero address has the right
  // length but still gives no text. The size is printed on failure to tell the inputs apart.
  for (const Bytes& raw : {Bytes{}, kZero4, Bytes("\x01\x02\x03"), Bytes("\x01\x02\x03\x04\x05")}) {
    EXPECT_EQ(_format_ipv4(raw), std::nullopt) << raw.size();
  }
  EXPECT_EQ(_format_ipv4_text("10.0.0.7"), "10.0.0.7");
  EXPECT_EQ(_format_ipv4_text(""), std::nullopt);
  // The text variant follows the same rule as the byte variant: the all-zero address is treated as
  // absent, just like empty or missing text.
  EXPECT_EQ(_format_ipv4_text("0.0.0.0"), std::nullopt);
  EXPECT_EQ(_format_ipv4_text(std::nullopt), std::nullopt);
}

// ---- BridgeStatus --------------------------------------------------------------------------

TEST(BridgeStatus, EmptyPayloadGivesZeroRecordAndBaseNames) {
  const auto s = BridgeStatus::from_payload("");
  // Members after ethernet_mac are left to the record's own defaults, so the comparison also
  // requires those defaults to equal what an empty payload decodes to. Changing a default in
  // BridgeStatus without changing the decoder breaks this test.
  const BridgeStatus zero{.joined = false,
                          .channel = 0,
                          .pan_id = 0,
                          .target_configured = false,
                          .peer_in_neighbor_table = false,
                          .bridge_mode = 0,
                          .active_role = 0,
                          .ezsp_connected = false,
                          .network_state = 0,
                          .ota_device_id = 0,
                          .boot_reason = 0,
                          .tx_power_dbm = 0,
                          .node_id = 0,
                          .ethernet_mac = ""};
  EXPECT_EQ(s, zero);
  // The addresses are optional and must be absent here, not present as empty strings; a present
  // but empty value would make this condition true.
  EXPECT_FALSE(s.ip_address || s.netmask || s.gateway || s.dns || s.peer_ip);
  EXPECT_TRUE(s.clients.empty());
  // Zero is a named value in these enumerations, so an empty payload yields real names. The boot
  // reason is the exception: its zero value reads as a plain "UNKNOWN" without a number.
  EXPECT_EQ(s.role_name(), "COORDINATOR");
  EXPECT_EQ(s.bridge_mode_name(), "MASTER");
  EXPECT_EQ(s.ip_mode_name(), "DHCP");
  EXPECT_EQ(s.network_state_name(), "NO_NETWORK");
  EXPECT_EQ(s.tclk_state_name(), "provisional");
  EXPECT_EQ(s.boot_reason_name(), "UNKNOWN");
  EXPECT_FALSE(s.is_recovery());
  EXPECT_TRUE(s.has_nvm3());
  EXPECT_FALSE(s.is_ota_boot());
  EXPECT_EQ(s.proto_version_str(), "0.0.0");
  EXPECT_EQ(s.pcb_revision_str(), "0.0.0");
  // A record with no version information does not ask for an update, whereas the filled message
  // further down, with firmware 1.0.0 and protocol 0.9.5, does.
  EXPECT_FALSE(s.update_required());
}

// Gives the fields non-default values, mostly distinct, so that a skipped or swapped field shows
// up in the comparison. The expected record in DecodesEveryFieldFromPayload repeats these values
// and has to be changed together with them.
qiro::StatusResponse full_status_message() {
  qiro::StatusResponse m;
  m.set_joined(true);
  m.set_channel(15);
  m.set_pan_id(0x1A62);
  m.set_target_configured(true);
  m.set_peer_in_neighbor_table(true);
  m.set_bridge_mode(qiro::MODE_CLIENT);
  m.set_active_role(qiro::ROLE_ROUTER);
  m.set_ezsp_connected(true);
  m.set_network_state(qiro::NET_STATE_JOINED);
  m.set_ota_device_id(93);
  m.set_boot_reason(qiro::BOOT_REASON_WATCHDOG);
  m.set_tx_power_dbm(-5);
  m.set_node_id(0xBEEF);
  m.set_ethernet_mac(std::string("\x00\x1a\x2b\x3c\x4d\x5e", 6));
  m.set_ip_address(bytes4(192, 168, 1, 10));
  m.set_firmware_version("1.0.0");
  m.set_eui64("\x01\x02\x03\x04\x05\x06\x07\x08");
  // One byte per version part: 0x00, 0x09 and 0x05 are read back as "0.9.5".
  m.set_proto_version(0x000905);
  m.set_ezsp_version("7.4.1");
  m.set_ram_total(262144);
  m.set_flash_total(1536000);
  m.mutable_ipv4()->set_ip(bytes4(9, 9, 9, 9));  // never read
  m.mutable_ipv4()->set_netmask(bytes4(255, 255, 255, 0));
  m.mutable_ipv4()->set_gateway(bytes4(192, 168, 1, 1));
  // Four zero bytes stand for "not set", so the decoded record must have no DNS address although
  // the field is present in the message.
  m.mutable_ipv4()->set_dns(kZero4);
  m.set_ip_mode(qiro::IP_MODE_STATIC);
  m.set_tls_enabled(true);
  m.set_auth_required(true);
  m.set_rawmac_enabled(true);
  m.set_status_code(qiro::STATUS_ERR_APPLY);
  m.set_board_name("KEVA-MG26");
  // Packed as one byte and two 4-bit digits: 0x01, 0xA and 0x5 are read back as "1.10.5".
  m.set_pcb_revision(0x01A5);
  m.set_hostname("unit-7");
  m.set_factory_certified(true);
  m.set_mfg_rssi_offset(-3);
  m.set_peer_ip(bytes4(192, 168, 1, 20));
  auto* c = m.add_clients();
  c->set_slot(0);
  c->set_state(qiro::TUNNEL_CLIENT_ATTACHED);
  c->set_peer_node_id(0x1234);
  c->set_peer_channel(15);
  c->set_peer_ip(bytes4(192, 168, 1, 21));
  c->set_uptime_sec(77);
  c->set_rx_age_ms(50);
  // The second slot is connected but not attached. It still carries a node id and a receive age,
  // which the decoder must drop.
  c = m.add_clients();
  c->set_slot(1);
  c->set_state(qiro::TUNNEL_CLIENT_CONNECTED);
  c->set_peer_node_id(0x5678);
  c->set_rx_age_ms(9);
  m.set_tclk_state(qiro::TCLK_STATE_VERIFIED);
  return m;
}

TEST(BridgeStatus, DecodesEveryFieldFromPayload) {
  const auto msg = full_status_message();
  const auto s = BridgeStatus::from_payload(msg.SerializeAsString());
  // The second client expects no node id and no receive age although the message holds 0x5678 and
  // 9, because those count only for an attached slot. The raw members must hold the message's
  // bytes unchanged next to the formatted text.
  const BridgeStatus want{
      .joined = true,
      .channel = 15,
      .pan_id = 0x1A62,
      .target_configured = true,
      .peer_in_neighbor_table = true,
      .bridge_mode = qiro::MODE_CLIENT,
      .active_role = qiro::ROLE_ROUTER,
      .ezsp_connected = true,
      .network_state = qiro::NET_STATE_JOINED,
      .ota_device_id = 93,
      .boot_reason = qiro::BOOT_REASON_WATCHDOG,
      .tx_power_dbm = -5,
      .node_id = 0xBEEF,
      .ethernet_mac = "00:1A:2B:3C:4D:5E",
      .ip_address = "192.168.1.10",
      .firmware_version = "1.0.0",
      .eui64 = "01:02:03:04:05:06:07:08",
      .proto_version = 0x000905,
      .ezsp_version = "7.4.1",
      .ram_total = 262144,
      .flash_total = 1536000,
      .netmask = "255.255.255.0",
      .gateway = "192.168.1.1",
      .dns = std::nullopt,
      .ip_mode = qiro::IP_MODE_STATIC,
      .tls_enabled = true,
      .auth_required = true,
      .rawmac_enabled = true,
      .status_code = qiro::STATUS_ERR_APPLY,
      .board_name = "KEVA-MG26",
      .pcb_revision = 0x01A5,
      .hostname = "unit-7",
      .factory_certified = true,
      .mfg_rssi_offset = -3,
      .peer_ip = "192.168.1.20",
      .clients = {{.slot = 0,
                   .state = qiro::TUNNEL_CLIENT_ATTACHED,
                   .peer_node_id = 0x1234,
                   .peer_channel = 15,
                   .peer_ip = "192.168.1.21",
                   .uptime_sec = 77,
                   .rx_age_ms = 50},
                  {.slot = 1,
                   .state = qiro::TUNNEL_CLIENT_CONNECTED,
                   .peer_node_id = std::nullopt,
                   .peer_channel = std::nullopt,
                   .peer_ip = std::nullopt,
                   .uptime_sec = 0,
                   .rx_age_ms = std::nullopt}},
      .tclk_state = qiro::TCLK_STATE_VERIFIED,
      .raw_ethernet_mac = msg.ethernet_mac(),
      .raw_ip_address = msg.ip_address(),
      .raw_eui64 = msg.eui64(),
  };
  EXPECT_EQ(s, want);
  // Both ways in must give the same record, so from_payload may add parsing but no field handling
  // of its own.
  EXPECT_EQ(s, BridgeStatus::from_proto(msg));
  EXPECT_EQ(s.network_state_name(), "JOINED");  // a router's joined network is not "FORMED"
  EXPECT_EQ(s.bridge_mode_name(), "REMOTE");
  EXPECT_EQ(s.ip_mode_name(), "STATIC");
  EXPECT_EQ(s.tclk_state_name(), "verified");
  EXPECT_EQ(s.boot_reason_name(), "WATCHDOG");
  EXPECT_EQ(s.proto_version_str(), "0.9.5");
  EXPECT_EQ(s.pcb_revision_str(), "1.10.5");
  EXPECT_TRUE(s.update_required());

  // Works on a copy with one client removed, which proves that equality looks into the client list
  // and not only at the scalar members.
  auto changed = s;
  changed.clients.pop_back();
  EXPECT_NE(changed, s);
}

// A status decoded from a message changed by `edit`, and the derived text expected.
struct StatusNameCase {
  // Printed when a row fails, since the loop checks all rows from a single line.
  const char* name;
  // Applied to an empty message, so a row sets only what it tests and the rest stays at zero,
  // which includes the coordinator role.
  std::function<void(qiro::StatusResponse&)> edit;
  // Selects the one derived text the row is about; the other accessors are not looked at for that
  // row.
  std::function<std::string(const BridgeStatus&)> derive;
  std::string want;
};

TEST(BridgeStatus, DerivedNamesAndFallbacks) {
  using M = qiro::StatusResponse;
  const auto role = [](const BridgeStatus& s) { return s.role_name(); };
  const auto net = [](const BridgeStatus& s) { return s.network_state_name(); };
  const auto boot = [](const BridgeStatus& s) { return s.boot_reason_name(); };
  const auto tclk = [](const BridgeStatus& s) { return s.tclk_state_name(); };
  const auto mode = [](const BridgeStatus& s) { return s.bridge_mode_name(); };
  const auto pcb = [](const BridgeStatus& s) { return s.pcb_revision_str(); };
  // Unnamed values fall back differently by accessor. Roles and network states print the decimal
  // number, boot reasons print at least two hex digits (14 gives 0x0E, 300 gives 0x12C), and an
  // unnamed bridge mode simply reads as "MASTER". For the board revision only the low 16 bits
  // count: 0xFFFF splits into 255, 15 and 15, and 0x10123 reads like 0x0123.
  const std::vector<StatusNameCase> cases = {
      {"router", [](M& m) { m.set_active_role(qiro::ROLE_ROUTER); }, role, "ROUTER"},
      {"recovery role", [](M& m) { m.set_active_role(qiro::ROLE_RECOVERY); }, role, "RECOVERY"},
      {"unnamed role", [](M& m) { m.set_active_role(static_cast<qiro::ZigbeeRole>(7)); }, role,
       "UNKNOWN(7)"},
      {"coordinator formed", [](M& m) { m.set_network_state(qiro::NET_STATE_JOINED); }, net,
       "FORMED"},
      {"router joined",
       [](M& m) {
         // The role has to be set as well: the same joined state reads "FORMED" for a coordinator,
         // which is what an unset role means, and "JOINED" for a router.
         m.set_active_role(qiro::ROLE_ROUTER);
         m.set_network_state(qiro::NET_STATE_JOINED);
       },
       net, "JOINED"},
      {"leaving", [](M& m) { m.set_network_state(qiro::NET_STATE_LEAVING); }, net, "LEAVING"},
      {"unnamed state", [](M& m) { m.set_network_state(static_cast<qiro::NetworkState>(9)); }, net,
       "UNKNOWN(9)"},
      {"ota boot", [](M& m) { m.set_boot_reason(qiro::BOOT_REASON_OTA_INSTALLED); }, boot,
       "BOOTLOADER (OTA Success)"},
      {"boot 14", [](M& m) { m.set_boot_reason(static_cast<qiro::BootReason>(14)); }, boot,
       "UNKNOWN(0x0E)"},
      {"boot 300", [](M& m) { m.set_boot_reason(static_cast<qiro::BootReason>(300)); }, boot,
       "UNKNOWN(0x12C)"},
      {"boot -1 shows its 32-bit pattern",
       [](M& m) { m.set_boot_reason(static_cast<qiro::BootReason>(-1)); }, boot,
       "UNKNOWN(0xFFFFFFFF)"},
      {"tclk legacy", [](M& m) { m.set_tclk_state(qiro::TCLK_STATE_LEGACY_TC); }, tclk,
       "legacy_tc"},
      {"tclk 9", [](M& m) { m.set_tclk_state(static_cast<qiro::TclkState>(9)); }, tclk,
       "unknown(9)"},
      {"mode 5", [](M& m) { m.set_bridge_mode(static_cast<qiro::BridgeMode>(5)); }, mode, "MASTER"},
      {"pcb 0x0123", [](M& m) { m.set_pcb_revision(0x0123); }, pcb, "1.2.3"},
      {"pcb 0x10123 ignores high bits", [](M& m) { m.set_pcb_revision(0x10123); }, pcb, "1.2.3"},
      {"pcb 0xFFFF", [](M& m) { m.set_pcb_revision(0xFFFF); }, pcb, "255.15.15"},
  };
  for (const auto& c : cases) {
    // A fresh message for each row keeps one row's edit from leaking into the next.
    qiro::StatusResponse m;
    c.edit(m);
    // Through the wire, so open enumeration values must survive parsing.
    const auto s = BridgeStatus::from_payload(m.SerializeAsString());
    EXPECT_EQ(c.derive(s), c.want) << c.name;
  }
}

TEST(BridgeStatus, RecoveryFromRoleStateOrBootReason) {
  struct Case {
    // Plain integers let enumerators of three different types and a bare 0 share one table; they
    // are cast back to their enumerations when the message is filled.
    int role, state, boot;
    bool recovery;
  };
  // The three recovery rows each carry a single signal: the role, the network state or the boot
  // reason. Any one is enough, so the row with a joined router and a fallback boot still counts as
  // recovery. An update boot on its own does not.
  const std::vector<Case> cases = {
      {qiro::ROLE_COORDINATOR, qiro::NET_STATE_JOINED, qiro::BOOT_REASON_POWER_ON, false},
      {qiro::ROLE_RECOVERY, qiro::NET_STATE_NO_NETWORK, 0, true},
      {qiro::ROLE_ROUTER, qiro::NET_STATE_RECOVERY, 0, true},
      {qiro::ROLE_ROUTER, qiro::NET_STATE_JOINED, qiro::BOOT_REASON_RECOVERY_FALLBACK, true},
      {qiro::ROLE_COORDINATOR, qiro::NET_STATE_NO_NETWORK, qiro::BOOT_REASON_OTA_INSTALLED, false},
  };
  for (const auto& c : cases) {
    qiro::StatusResponse m;
    m.set_active_role(static_cast<qiro::ZigbeeRole>(c.role));
    m.set_network_state(static_cast<qiro::NetworkState>(c.state));
    m.set_boot_reason(static_cast<qiro::BootReason>(c.boot));
    const auto s = BridgeStatus::from_proto(m);
    EXPECT_EQ(s.is_recovery(), c.recovery) << c.role << "/" << c.state << "/" << c.boot;
    // Storage is reported as available exactly when the device is not in recovery, so the two
    // accessors have to change together.
    EXPECT_EQ(s.has_nvm3(), !c.recovery);
    EXPECT_EQ(s.is_ota_boot(), c.boot == qiro::BOOT_REASON_OTA_INSTALLED);
  }
}

TEST(BridgeStatus, UnusableAddressesBecomeAbsentButRawBytesStay) {
  // Right length but all zero, one byte too long, and too short. The explicit lengths keep the
  // embedded zero bytes, which would otherwise cut the literals off.
  for (const Bytes& raw : {kZero4, Bytes("\x0A\x00\x00\x01\x05", 5), Bytes("\x0A\x00", 2)}) {
    qiro::StatusResponse m;
    m.set_ip_address(raw);
    // Calling the mutable accessor is enough to make the sub-message present. Its addresses are
    // then empty byte strings, which must read as absent rather than as text.
    m.mutable_ipv4();  // present but empty
    const auto s = BridgeStatus::from_proto(m);
    EXPECT_EQ(s.ip_address, std::nullopt) << raw.size();
    // The raw member keeps even bytes that cannot be formatted, so a caller can still tell
    // "nothing sent" from "something unusable sent".
    EXPECT_EQ(s.raw_ip_address, raw);
    EXPECT_FALSE(s.netmask || s.gateway || s.dns);
  }
}

TEST(TunnelClient, PeerFieldsSurviveOnlyWhenAttached) {
  qiro::TunnelClientStatus m;
  m.set_slot(2);
  m.set_peer_node_id(0x1234);
  m.set_rx_age_ms(50);
  m.set_uptime_sec(10);

  // The node id and the receive age are already set at this point, so their absence below comes
  // from the state alone and not from missing data.
  m.set_state(qiro::TUNNEL_CLIENT_CONNECTED);
  auto c = TunnelClient::from_proto(m);
  EXPECT_EQ(c.peer_node_id, std::nullopt);
  EXPECT_EQ(c.rx_age_ms, std::nullopt);
  EXPECT_EQ(c.peer_channel, std::nullopt);
  EXPECT_EQ(c.state_name(), "CONNECTED");
  EXPECT_FALSE(c.attached());

  m.set_state(qiro::TUNNEL_CLIENT_ATTACHED);
  m.set_peer_channel(20);
  // The same message is decoded again after only the state and the channel changed, which ties the
  // reappearing peer values to the attached state.
  c = TunnelClient::from_proto(m);
  EXPECT_EQ(c.peer_node_id, 0x1234u);
  EXPECT_EQ(c.rx_age_ms, 50u);
  EXPECT_EQ(c.peer_channel, 20u);
  EXPECT_EQ(c.state_name(), "ATTACHED");
  EXPECT_TRUE(c.attached());

  m.set_peer_node_id(0);  // an attached slot keeps a zero node id: it is a value, not absence
  m.set_rx_age_ms(0);
  c = TunnelClient::from_proto(m);
  EXPECT_EQ(c.peer_node_id, 0u);
  EXPECT_EQ(c.rx_age_ms, 0u);

  // The state travels as an open enumeration, so an unnamed number must reach the name accessor
  // and be shown there instead of being rejected.
  m.set_state(static_cast<qiro::TunnelClientState>(6));
  EXPECT_EQ(TunnelClient::from_proto(m).state_name(), "UNKNOWN(6)");
}

// ---- BridgeTelemetry -----------------------------------------------------------------------

TEST(BridgeTelemetry, CopiesAllFieldsUnchanged) {
  // Every numeric field gets its field number plus 1000 (signed ones negated), so a field
  // copied into the wrong member shows.
  qiro::TelemetryResponse m;
  // The fields are filled through descriptor and reflection, so a field added to the message is
  // noticed here without anyone naming it.
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  // A fatal check, because the expected record below lists its values by position. A new message
  // field needs a record member, a value in that list and a new count here.
  ASSERT_EQ(d->field_count(), 31);
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    switch (f->cpp_type()) {
      case google::protobuf::FieldDescriptor::CPPTYPE_UINT32:
        r->SetUInt32(&m, f, 1000 + f->number());
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_INT32:
        // Signed fields get negative values, so a decoder that passes them through an unsigned
        // type is exercised: field 26 becomes -1026.
        r->SetInt32(&m, f, -1000 - f->number());
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_BOOL:
        r->SetBool(&m, f, true);
        break;
      default:
        // A field of another type has no value rule here and ends the test, so it cannot slip
        // through unset.
        FAIL() << f->name();
    }
  }
  const auto t = BridgeTelemetry::from_payload(m.SerializeAsString());
  // Filled by position, which relies on the members being declared in field-number order: the 20th
  // is the only bool, and the 26th, 27th and 31st are the signed ones. Reordering the record's
  // members breaks this list.
  const BridgeTelemetry want{1001, 1002, 1003, 1004,  1005,  1006, 1007, 1008, 1009, 1010, 1011,
                             1012, 1013, 1014, 1015,  1016,  1017, 1018, 1019, true, 1021, 1022,
                             1023, 1024, 1025, -1026, -1027, 1028, 1029, 1030, -1031};
  EXPECT_EQ(t, want);
  // An empty payload equals a default-made record, so unlike the configuration record this one
  // needs no defaults other than zero.
  EXPECT_EQ(BridgeTelemetry::from_payload(""), BridgeTelemetry{});
}

TEST(BridgeTelemetry, DerivedValues) {
  // The free heap of 131072 exceeds the heap total of 100000 but not the RAM total of 262144, so
  // one record covers both the clamped and the normal subtraction. The CPU values are tenths of a
  // percent: 537 means 53.7.
  BridgeTelemetry t{.heap_free = 131072,
                    .heap_total = 100000,
                    .cpu_total_pct = 537,
                    .cpu_bridge_pct = 1,
                    .cpu_worker_pct = 0,
                    .cpu_zigbee_pct = 1000,
                    .cpu_idle_pct = 463,
                    .ram_total = 262144,
                    .rx_mac_drops = 4294967295u,
                    .buf_alloc_drops = 4294967295u,
                    .tcp_tx_drops = 4294967295u,
                    .peer_neighbor_age = 3};
  // Three counters at the 32-bit maximum add up to 12884901885, so the sum must be widened to 64
  // bits before adding, not after.
  EXPECT_EQ(t.total_drops(), 12884901885u);
  EXPECT_EQ(t.heap_used(), 0u);  // heap_free above heap_total
  // RAM in use is the RAM total minus the free heap: 262144 - 131072 = 131072, which is half of
  // the total.
  EXPECT_EQ(t.ram_in_use(), 131072u);
  EXPECT_DOUBLE_EQ(t.ram_in_use_percent(), 50.0);
  EXPECT_DOUBLE_EQ(t.cpu_total_percent(), 53.7);
  EXPECT_DOUBLE_EQ(t.cpu_bridge_percent(), 0.1);
  EXPECT_DOUBLE_EQ(t.cpu_worker_percent(), 0.0);
  EXPECT_DOUBLE_EQ(t.cpu_zigbee_percent(), 100.0);
  EXPECT_DOUBLE_EQ(t.cpu_idle_percent(), 46.3);
  // An age of 3 still counts as a neighbor and the age of 4 used below does not; the two values
  // pin the limit from both sides.
  EXPECT_TRUE(t.is_peer_in_neighbors());

  t = BridgeTelemetry{
      .heap_free = 1000, .heap_total = 4000, .ram_total = 0, .peer_neighbor_age = 4};
  EXPECT_EQ(t.heap_used(), 3000u);
  EXPECT_EQ(t.ram_in_use(), 0u);
  // With a total of zero the percentage must be 0.0, so the division has to be skipped, or the
  // result would not be a number.
  EXPECT_DOUBLE_EQ(t.ram_in_use_percent(), 0.0);
  EXPECT_FALSE(t.is_peer_in_neighbors());

  t = BridgeTelemetry{.heap_free = 5000, .ram_total = 4000};  // more free than total
  // The difference 4000 - 5000 must stop at 0; in unsigned arithmetic it would wrap to a huge
  // value.
  EXPECT_EQ(t.ram_in_use(), 0u);
  EXPECT_DOUBLE_EQ(t.ram_in_use_percent(), 0.0);
}

// ---- decode errors -------------------------------------------------------------------------

TEST(Records, MalformedPayloadThrowsDecodeErrorNamingTheMessage) {
  // Each entry breaks the wire format itself and not a particular field, so the same list serves
  // all four message types. The second one is written as two literals because "ab" would otherwise
  // be read as further hex digits of the escape before it.
  const std::vector<Bytes> bad = {
      "\xFF",  // varint key never ends
      "\x0A\x05"
      "ab",              // length-delimited field cut short
      "\x08",            // key without its value
      Bytes("\x00", 1),  // field number 0
      "\x7A\x7F",        // unknown field 15 whose bytes are missing
  };
  struct Target {
    // The full protobuf type name, as it must appear inside the error text.
    const char* type;
    // The decoded record is dropped, since only the exception matters. The announcement must also
    // report a parse error here, so parsing has to fail before its magic value is checked.
    std::function<void(std::string_view)> decode;
  };
  const std::vector<Target> targets = {
      {"qiro.StatusResponse", [](std::string_view p) { BridgeStatus::from_payload(p); }},
      {"qiro.TelemetryResponse", [](std::string_view p) { BridgeTelemetry::from_payload(p); }},
      {"qiro.BridgeNvmConfig", [](std::string_view p) { BridgeNvmConfig::from_payload(p); }},
      {"qiro.DiscoveryAnnounceResponse",
       [](std::string_view p) { DiscoveredBridge::from_payload(p, "1.2.3.4"); }},
  };
  for (const auto& target : targets) {
    for (const auto& payload : bad) {
      try {
        target.decode(payload);
        // Reached only if decoding returned normally. The failure is non-fatal, so the remaining
        // payloads are still tried.
        ADD_FAILURE() << target.type << " accepted " << _format_hex(payload);
      } catch (const DecodeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("Error parsing message of type '") + target.type + "'");
      }
    }
  }
}

TEST(Records, TextFieldWithInvalidUtf8IsADecodeError) {
  // The key 0xF2 0x01 is the number 242, which is 30 * 8 + 2: field 30, length-delimited. The
  // framing is therefore valid, and only the text check can reject this payload.
  const Bytes hostname_ff = "\xF2\x01\x01\xFF";  // StatusResponse field 30, one byte 0xFF
  EXPECT_THROW(BridgeStatus::from_payload(hostname_ff), DecodeError);
  qiro::BridgeNvmConfig m;
  m.set_hostname("caf\xC3\xA9");  // valid UTF-8 is kept as it is
  EXPECT_EQ(BridgeNvmConfig::from_payload(m.SerializeAsString()).hostname, "caf\xC3\xA9");
}

// ---- BridgeNvmConfig -----------------------------------------------------------------------

TEST(BridgeNvmConfig, DecodesFieldsAndStaticAddresses) {
  qiro::BridgeNvmConfig m;
  m.set_version(3);
  m.set_mode(qiro::MODE_CLIENT);
  m.set_target_ip(bytes4(192, 168, 1, 2));
  m.set_target_port(7000);
  m.set_tx_power_dbm(-7);
  m.set_auto_discover(true);
  m.set_role(qiro::ROLE_ROUTER);
  m.set_ip_mode(qiro::IP_MODE_STATIC);
  m.mutable_static_ipv4()->set_ip(bytes4(10, 0, 0, 5));
  m.mutable_static_ipv4()->set_netmask(bytes4(255, 0, 0, 0));
  // The zero gateway and the DNS address that is never set must both decode to absent, so the two
  // ways of saying "none" look the same in the record.
  m.mutable_static_ipv4()->set_gateway(kZero4);
  m.set_tls_enabled(true);
  m.set_auth_enabled(true);
  m.set_rawmac_enabled(true);
  m.set_hostname("keva");
  const auto c = BridgeNvmConfig::from_payload(m.SerializeAsString());
  // The target address is kept twice, as text and as raw bytes; to_proto falls back to the bytes
  // when there is no text.
  const BridgeNvmConfig want{.version = 3,
                             .mode = qiro::MODE_CLIENT,
                             .target_ip = "192.168.1.2",
                             .target_port = 7000,
                             .tx_power_dbm = -7,
                             .auto_discover = true,
                             .role = qiro::ROLE_ROUTER,
                             .ip_mode = qiro::IP_MODE_STATIC,
                             .static_ip = "10.0.0.5",
                             .static_netmask = "255.0.0.0",
                             .static_gateway = std::nullopt,
                             .static_dns = std::nullopt,
                             .tls_enabled = true,
                             .auth_enabled = true,
                             .rawmac_enabled = true,
                             .hostname = "keva",
                             .raw_target_ip = bytes4(192, 168, 1, 2)};
  EXPECT_EQ(c, want);
  EXPECT_EQ(c.role_name(), "ROUTER");
  EXPECT_EQ(c.bridge_mode_name(), "REMOTE");
  EXPECT_EQ(c.ip_mode_name(), "STATIC");
}

TEST(BridgeNvmConfig, MissingFieldsReadAsZeroNotRecordDefaults) {
  // Decoding must assign the zero a missing field stands for. A decoder that skipped missing
  // fields would leave the record's own defaults in place, such as port 6601 instead of 0.
  const auto c = BridgeNvmConfig::from_payload("");
  EXPECT_EQ(c.version, 0u);
  EXPECT_EQ(c.mode, qiro::MODE_SERVER);
  EXPECT_EQ(c.bridge_mode_name(), "MASTER");
  EXPECT_EQ(c.target_port, 0u);
  EXPECT_EQ(c.tx_power_dbm, 0);
  EXPECT_EQ(c.role, qiro::ROLE_COORDINATOR);
  EXPECT_FALSE(c.target_ip || c.static_ip || c.static_netmask || c.static_gateway || c.static_dns);
  EXPECT_EQ(c.ip_mode_name(), "DHCP");

  // A record made in code starts from working values instead. These differ from the decoded zeros
  // above, which is what makes the distinction testable.
  const BridgeNvmConfig defaults{};
  EXPECT_EQ(defaults.version, 1u);
  EXPECT_EQ(defaults.mode, qiro::MODE_CLIENT);
  EXPECT_EQ(defaults.target_port, 6601u);
  EXPECT_EQ(defaults.tx_power_dbm, 20);
  EXPECT_EQ((BridgeNvmConfig{.role = 7}.role_name()), "UNKNOWN(7)");
}

TEST(BridgeNvmConfig, ToProtoTargetAddress) {
  struct Case {
    const char* name;
    // Absent and empty text are separate inputs but must lead to the same fallback.
    std::optional<std::string> target_ip;
    // Used only when there is no text, and only if it is exactly four bytes long.
    Bytes raw;
    Bytes want;
  };
  // Text that is present decides alone: "not-an-ip" gives four zero bytes and does not fall back
  // to the raw 1.1.1.1. Short forms are accepted, with the last number filling the remaining
  // bytes, so "10.1" becomes 10.0.0.1.
  const std::vector<Case> cases = {
      {"text", "192.168.1.9", {}, bytes4(192, 168, 1, 9)},
      {"text wins over raw", "10.1", bytes4(1, 1, 1, 1), bytes4(10, 0, 0, 1)},
      {"raw when absent", std::nullopt, bytes4(0xC0, 0xA8, 1, 2), bytes4(192, 168, 1, 2)},
      {"raw when empty", "", bytes4(0xC0, 0xA8, 1, 2), bytes4(192, 168, 1, 2)},
      {"no address text", "not-an-ip", bytes4(1, 1, 1, 1), kZero4},
      {"raw of wrong length", std::nullopt, Bytes("\x01\x02\x03"), kZero4},
      {"nothing", std::nullopt, {}, kZero4},
  };
  for (const auto& c : cases) {
    const BridgeNvmConfig cfg{.target_ip = c.target_ip, .raw_target_ip = c.raw};
    EXPECT_EQ(cfg.to_proto().target_ip(), c.want) << c.name;
  }
}

TEST(BridgeNvmConfig, ToProtoStaticBlockOnlyWhenStaticOrAnyAddressGiven) {
  // The empty string counts as no address, so it must not bring the static block into a DHCP
  // configuration.
  const BridgeNvmConfig dhcp{.ip_mode = qiro::IP_MODE_DHCP, .static_ip = ""};
  EXPECT_FALSE(dhcp.to_proto().has_static_ipv4());

  const BridgeNvmConfig stat{.ip_mode = qiro::IP_MODE_STATIC};
  auto m = stat.to_proto();
  // Checked first because an absent sub-message reads as a default one with empty fields; the
  // comparisons below would then fail without showing the real cause.
  ASSERT_TRUE(m.has_static_ipv4());
  EXPECT_EQ(m.static_ipv4().ip(), kZero4);
  EXPECT_EQ(m.static_ipv4().netmask(), kZero4);
  EXPECT_EQ(m.static_ipv4().gateway(), kZero4);
  EXPECT_EQ(m.static_ipv4().dns(), kZero4);

  // A single address is enough to send the block even under DHCP; the other three are then filled
  // with four zero bytes instead of being left empty.
  const BridgeNvmConfig dns_only{.ip_mode = qiro::IP_MODE_DHCP, .static_dns = "192.168.1.1"};
  m = dns_only.to_proto();
  ASSERT_TRUE(m.has_static_ipv4());
  EXPECT_EQ(m.static_ipv4().dns(), bytes4(0xC0, 0xA8, 1, 1));
  EXPECT_EQ(m.static_ipv4().ip(), kZero4);
  EXPECT_EQ(m.static_ipv4().netmask(), kZero4);
  EXPECT_EQ(m.static_ipv4().gateway(), kZero4);

  // The addresses are converted one by one: 300 does not fit a byte, so the IP becomes zeros,
  // while the valid gateway still goes through.
  const BridgeNvmConfig bad{.static_ip = "10.0.0.300", .static_gateway = "10.0.0.1"};
  m = bad.to_proto();
  EXPECT_EQ(m.static_ipv4().ip(), kZero4);
  EXPECT_EQ(m.static_ipv4().gateway(), bytes4(10, 0, 0, 1));
}

TEST(BridgeNvmConfig, DecodeThenEncodeRoundTrips) {
  qiro::BridgeNvmConfig m;
  m.set_version(1);
  m.set_mode(qiro::MODE_SERVER);
  m.set_target_ip(bytes4(192, 168, 1, 2));
  m.set_target_port(6601);
  m.set_tx_power_dbm(-20);
  m.set_role(static_cast<qiro::ZigbeeRole>(9));  // an unnamed role travels as its number
  m.set_ip_mode(qiro::IP_MODE_STATIC);
  // All four addresses are set because to_proto writes four zero bytes for an absent one; an
  // address left unset here would come back different and fail the comparison.
  auto* s = m.mutable_static_ipv4();
  s->set_ip(bytes4(10, 0, 0, 5));
  s->set_netmask(bytes4(255, 255, 255, 0));
  s->set_gateway(bytes4(10, 0, 0, 1));
  s->set_dns(bytes4(8, 8, 8, 8));
  m.set_hostname("unit");
  const auto record = BridgeNvmConfig::from_proto(m);
  // Compares the messages field by field, so a value lost in either direction is caught, and the
  // re-encoded message is printed on failure.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(record.to_proto(), m))
      << record.to_proto().DebugString();
  EXPECT_EQ(BridgeNvmConfig::from_payload(record.to_payload()), record);

  // Unusable target addresses come back as 4 zero bytes.
  for (const Bytes& raw : {kZero4, Bytes{}, Bytes("\x01\x02\x03\x04\x05")}) {
    m.set_target_ip(raw);
    EXPECT_EQ(BridgeNvmConfig::from_proto(m).to_proto().target_ip(), kZero4) << raw.size();
  }
}

// ---- DiscoveredBridge ----------------------------------------------------------------------

qiro::DiscoveryAnnounceResponse announcement() {
  // A valid announcement for the tests to alter. It leaves out the device's own address and the
  // backbone port on purpose, so the sender fallback and the zero for a missing field can be
  // tested.
  qiro::DiscoveryAnnounceResponse m;
  m.set_magic(DISC_MAGIC);
  m.set_device_type(qiro::DEVICE_MODEL_MG26);
  m.set_mac(std::string("\x00\x1a\x2b\x3c\x4d\x5e", 6));
  m.set_config_port(6601);
  m.set_fw_version("0.9.0");
  m.set_role(qiro::ROLE_COORDINATOR);
  m.set_proto_version(0x000905);
  m.set_eui64("\x01\x02\x03\x04\x05\x06\x07\x08");
  m.set_hostname("keva-1");
  return m;
}

TEST(DiscoveredBridge, WrongMagicThrowsExactMessage) {
  // An absent entry means the field is cleared; it then reads as 0 and is rejected like any other
  // wrong value. The number is printed with eight lower-case hex digits, so 5 becomes 0x00000005.
  const std::vector<std::pair<std::optional<std::uint32_t>, std::string>> cases = {
      {5u, "Invalid discovery magic: 0x00000005"},
      {std::nullopt, "Invalid discovery magic: 0x00000000"},
      {0xDEADBEEFu, "Invalid discovery magic: 0xdeadbeef"},
  };
  for (const auto& [magic, text] : cases) {
    auto m = announcement();
    if (magic)
      m.set_magic(*magic);
    else
      m.clear_magic();
    // Caught by hand instead of with EXPECT_THROW, because the exact text has to be compared too.
    try {
      DiscoveredBridge::from_payload(m.SerializeAsString(), "192.168.1.50");
      ADD_FAILURE() << text;
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
    // The message route must make the same check, so it cannot live in the payload parsing alone.
    EXPECT_THROW(DiscoveredBridge::from_proto(m), InvalidValueError);
  }
}

TEST(DiscoveredBridge, DecodesFieldsAndFallsBackToSenderAddress) {
  auto m = announcement();
  auto d = DiscoveredBridge::from_payload(m.SerializeAsString(), "192.168.1.50");
  // The message carries no address, so ip takes the sender's. The raw_ip member stays empty, which
  // lets a caller see that the address was not announced by the device.
  const DiscoveredBridge want{.magic = DISC_MAGIC,
                              .device_type = qiro::DEVICE_MODEL_MG26,
                              .mac = "00:1A:2B:3C:4D:5E",
                              .ip = "192.168.1.50",
                              .backbone_port = 0,  // missing field: zero, not the default
                              .config_port = 6601,
                              .connected_peers = 0,
                              .max_peers = 0,
                              .fw_version = "0.9.0",
                              .bridge_mode = qiro::MODE_SERVER,
                              .role = qiro::ROLE_COORDINATOR,
                              .ota_device_id = 0,
                              .proto_version = 0x000905,
                              .eui64 = "01:02:03:04:05:06:07:08",
                              .ezsp_version = "",
                              .ip_mode = qiro::IP_MODE_DHCP,
                              .tls_enabled = false,
                              .auth_required = false,
                              .rawmac_enabled = false,
                              .hostname = "keva-1",
                              .from_ip = "192.168.1.50",
                              .raw_mac = m.mac(),
                              .raw_ip = "",
                              .raw_eui64 = m.eui64()};
  EXPECT_EQ(d, want);
  EXPECT_EQ(d.proto_version_str(), "0.9.5");
  EXPECT_TRUE(d.update_required());
  EXPECT_EQ(d.bridge_mode_name(), "MASTER");
  EXPECT_EQ(d.ip_mode_name(), "DHCP");
  EXPECT_EQ(d.role_name(), "COORDINATOR");

  // An address announced by the device wins over the sender's, while from_ip still records where
  // the message came from.
  m.set_ip(bytes4(10, 0, 0, 7));
  d = DiscoveredBridge::from_proto(m, "192.168.1.50");
  EXPECT_EQ(d.ip, "10.0.0.7");
  EXPECT_EQ(d.from_ip, "192.168.1.50");
  EXPECT_EQ(d.raw_ip, bytes4(10, 0, 0, 7));

  m.set_ip(kZero4);
  // With no sender given there is nothing to fall back to, so a zero address and a missing one
  // both leave ip absent.
  EXPECT_EQ(DiscoveredBridge::from_proto(m).ip, std::nullopt);
  m.clear_ip();
  d = DiscoveredBridge::from_proto(m);
  EXPECT_EQ(d.ip, std::nullopt);
  EXPECT_EQ(d.from_ip, "");

  // Made directly, the record has working ports and the router role. Decoding a message without
  // those fields gives zero instead, as the backbone port above shows.
  const DiscoveredBridge direct{.magic = DISC_MAGIC, .device_type = 1, .mac = ""};
  EXPECT_EQ(direct.backbone_port, 6600u);
  EXPECT_EQ(direct.config_port, 6601u);
  EXPECT_EQ(direct.role, qiro::ROLE_ROUTER);
}

TEST(DiscoveredBridge, ModelProAndRecovery) {
  struct Case {
    int device_type;
    std::string model;
    bool pro;
  };
  // Unnamed device types keep their number in the text and never count as pro; among the named
  // ones, only type 1 is not pro.
  const std::vector<Case> cases = {{0, "Unknown (0)", false}, {1, "QIRO Mg24", false},
                                   {2, "QIRO Mg26", true},    {3, "Tovo24", true},
                                   {4, "Tovo26", true},       {9, "Unknown (9)", false}};
  for (const auto& c : cases) {
    auto m = announcement();
    m.set_device_type(static_cast<qiro::DeviceModel>(c.device_type));
    const auto d = DiscoveredBridge::from_payload(m.SerializeAsString());
    EXPECT_EQ(d.model(), c.model) << c.device_type;
    EXPECT_EQ(d.is_pro(), c.pro) << c.device_type;
  }
  auto m = announcement();
  m.set_role(qiro::ROLE_RECOVERY);
  const auto d = DiscoveredBridge::from_proto(m);
  EXPECT_TRUE(d.is_recovery());
  EXPECT_EQ(d.role_name(), "RECOVERY");
  // Only the role changes back, which shows that it was the role that made the announcement count
  // as recovery.
  m.set_role(qiro::ROLE_ROUTER);
  EXPECT_FALSE(DiscoveredBridge::from_proto(m).is_recovery());
}

}  // namespace
}  // namespace qiro::models
