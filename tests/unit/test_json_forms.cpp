// JSON forms of the unit records: exact keys and their order, raw byte strings left out,
// absent addresses as null, and the model name rule.
#include <gtest/gtest.h>

#include "protocol_bridge/protocol_bridge.hpp"

namespace qiro::app {
namespace {

// Converts hand-filled unit records to JSON and compares the complete list of keys, in order, with
// a literal one, then checks single values that are derived, renamed or may be null. The order
// checks rely on Json keeping its members in insertion order, since the expected lists are not
// alphabetical. The status tests share one sample record and change their own copy before
// converting it; the other records are filled in place.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  return keys;
}

// The braces initialise every member, so fields not set here have defined values. The raw byte
// fields are filled on purpose: the check that they are left out of the JSON would prove little if
// they were empty.
qiro::models::BridgeStatus sample_status() {
  qiro::models::BridgeStatus s{};
  s.joined = true;
  s.channel = 15;
  s.ota_device_id = 90;
  s.ethernet_mac = "00:1A:2B:3C:4D:5E";
  s.ip_address = "192.168.1.20";
  s.firmware_version = "1.2.0";
  // The length is passed because the first byte is zero; without it the string would end there and
  // be empty.
  s.raw_ethernet_mac = std::string("\x00\x1a\x2b\x3c\x4d\x5e", 6);
  // The same address as the text form: c0 a8 01 14 is 192.168.1.20. The pair c0 a8 is not valid
  // UTF-8, so these bytes could not stand in JSON text as they are.
  s.raw_ip_address = std::string("\xc0\xa8\x01\x14", 4);
  s.raw_eui64 = std::string(8, '\x01');
  return s;
}

TEST(StatusJson, HasExactlyTheRecordFieldsThenTheDerivedValuesInOrder) {
  auto s = sample_status();
  // The values are given by position, in the order of the client keys checked below: 0x1234 is
  // peer_node_id, 42 is uptime_sec and the closing nullopt is rx_age_ms. Reordering the struct's
  // members would shift them.
  s.clients.push_back({0, 1, 0x1234, 15, "192.168.1.30", 42, std::nullopt});
  const Json j = ProtocolBridge::_status_to_dict(s);
  // The record's own fields run up to tclk_state, and the derived values start at role_name. The
  // whole list is compared, so a field added to the converter must be added here at the same
  // position.
  const std::vector<std::string> expected{"joined",
                                          "channel",
                                          "pan_id",
                                          "target_configured",
                                          "peer_in_neighbor_table",
                                          "bridge_mode",
                                          "active_role",
                                          "ezsp_connected",
                                          "network_state",
                                          "ota_device_id",
                                          "boot_reason",
                                          "tx_power_dbm",
                                          "node_id",
                                          "ethernet_mac",
                                          "ip_address",
                                          "firmware_version",
                                          "eui64",
                                          "proto_version",
                                          "ezsp_version",
                                          "ram_total",
                                          "flash_total",
                                          "netmask",
                                          "gateway",
                                          "dns",
                                          "ip_mode",
                                          "tls_enabled",
                                          "auth_required",
                                          "rawmac_enabled",
                                          "status_code",
                                          "board_name",
                                          "pcb_revision",
                                          "hostname",
                                          "factory_certified",
                                          "mfg_rssi_offset",
                                          "peer_ip",
                                          "clients",
                                          "tclk_state",
                                          "role_name",
                                          "bridge_mode_name",
                                          "ip_mode_name",
                                          "network_state_name",
                                          "boot_reason_name",
                                          "is_ota_boot",
                                          "is_recovery",
                                          "has_nvm3",
                                          "proto_version_str",
                                          "pcb_revision_str",
                                          "model",
                                          "update_required"};
  EXPECT_EQ(keys_of(j), expected);

  EXPECT_EQ(j["ip_address"], "192.168.1.20");
  // An address that is not set keeps its key and becomes null, so a reader finds the same keys
  // whatever the unit reports.
  EXPECT_TRUE(j["netmask"].is_null());
  EXPECT_TRUE(j["peer_ip"].is_null());
  // This has to be an ASSERT: it ends the test before clients[0] is read from an empty array.
  ASSERT_EQ(j["clients"].size(), 1u);
  EXPECT_EQ(keys_of(j["clients"][0]),
            (std::vector<std::string>{"slot", "state", "peer_node_id", "peer_channel", "peer_ip",
                                      "uptime_sec", "rx_age_ms"}));
  // The id is written as a plain number, 4660 in the JSON, not as hexadecimal text.
  EXPECT_EQ(j["clients"][0]["peer_node_id"], 0x1234);
  EXPECT_TRUE(j["clients"][0]["rx_age_ms"].is_null());
  // No member anywhere carries a raw byte string.
  EXPECT_EQ(j.dump().find("\"raw_"), std::string::npos);
}

TEST(StatusJson, ClientsIsAnEmptyListWithoutTunnelClients) {
  const Json j = ProtocolBridge::_status_to_dict(sample_status());
  // Without clients the key must still hold an array, not null, so that a reader can loop over it
  // without a check. The type is asserted first because null would also count as empty.
  ASSERT_TRUE(j["clients"].is_array());
  EXPECT_TRUE(j["clients"].empty());
}

TEST(StatusJson, ModelNameComesFromTheOtaIdThenTheBoardName) {
  struct Case {
    std::uint32_t ota_device_id;
    std::string board_name;
    std::string model;
  };
  // A known id wins over the board name, so 90 ignores the one it is given. Id 7 names no model
  // and falls back to the board name, and id 0 with an empty board name ends at Unknown.
  const Case cases[] = {
      {90, "ignored-board", "QIRO Mg24"},  {93, "", "QIRO Mg26"}, {91, "", "Tovo24"},
      {7, "Custom-Board", "Custom-Board"}, {0, "", "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ota_device_id);
    auto s = sample_status();
    s.ota_device_id = c.ota_device_id;
    s.board_name = c.board_name;
    // The helper and the converted record are both checked, so the JSON cannot start to follow a
    // different naming rule from the function.
    EXPECT_EQ(_status_model_name(s), c.model);
    EXPECT_EQ(ProtocolBridge::_status_to_dict(s)["model"], c.model);
  }
}

TEST(TelemetryJson, HasEveryFieldThenTheDerivedValuesAsFractions) {
  qiro::models::BridgeTelemetry t;
  t.cpu_total_pct = 125;  // tenths of a percent
  t.heap_total = 1000;
  t.heap_free = 400;
  const Json j = ProtocolBridge::_telemetry_to_dict(t);
  // The cpu fields appear twice: the _pct keys hold the record's own values in tenths, and the
  // _percent keys further down hold the derived fractions. The derived part starts at total_drops.
  const std::vector<std::string> expected{"uptime_sec",
                                          "heap_free",
                                          "heap_min_free",
                                          "heap_total",
                                          "stack_bridge_min",
                                          "stack_worker_min",
                                          "rx_packets",
                                          "tx_packets",
                                          "rx_bytes",
                                          "err_packets",
                                          "connected_peers",
                                          "cpu_total_pct",
                                          "cpu_bridge_pct",
                                          "cpu_worker_pct",
                                          "cpu_zigbee_pct",
                                          "cpu_idle_pct",
                                          "ram_total",
                                          "ezsp_uptime_sec",
                                          "bridge_uptime_sec",
                                          "ezsp_connected",
                                          "rx_mac_drops",
                                          "buf_alloc_drops",
                                          "tcp_tx_drops",
                                          "link_status_rx_count",
                                          "peer_neighbor_age",
                                          "peer_in_cost",
                                          "peer_out_cost",
                                          "peer_lqi",
                                          "peer_last_rx_age_sec",
                                          "w5500_interrupt_count",
                                          "mcu_temperature_c",
                                          "total_drops",
                                          "is_peer_in_neighbors",
                                          "cpu_total_percent",
                                          "cpu_bridge_percent",
                                          "cpu_worker_percent",
                                          "cpu_zigbee_percent",
                                          "cpu_idle_percent",
                                          "heap_used",
                                          "ram_in_use",
                                          "ram_in_use_percent"};
  EXPECT_EQ(keys_of(j), expected);
  // The type is checked apart from the value, because get<double>() would also convert an integer.
  // The 125 tenths become 12.5; a division in integers would lose the half.
  EXPECT_TRUE(j["cpu_total_percent"].is_number_float());
  EXPECT_DOUBLE_EQ(j["cpu_total_percent"].get<double>(), 12.5);
  // Used heap is the total less the free part: 1000 - 400 = 600.
  EXPECT_EQ(j["heap_used"], 600);
}

TEST(ConfigJson, HasTheFieldsWithoutRawAddressThenTheNames) {
  qiro::models::BridgeNvmConfig c;
  c.target_ip = "10.0.0.2";
  c.raw_target_ip = std::string("\x0a\x00\x00\x02", 4);
  const Json j = nvm_config_to_dict(c);
  // The record's fields end at hostname, and three names derived from the numeric role and modes
  // follow. Although raw_target_ip is set above, it has no place in the list, so writing it out
  // would fail the comparison.
  const std::vector<std::string> expected{
      "version",        "mode",       "target_ip",        "target_port",  "tx_power_dbm",
      "auto_discover",  "role",       "ip_mode",          "static_ip",    "static_netmask",
      "static_gateway", "static_dns", "tls_enabled",      "auth_enabled", "rawmac_enabled",
      "hostname",       "role_name",  "bridge_mode_name", "ip_mode_name"};
  EXPECT_EQ(keys_of(j), expected);
  EXPECT_EQ(j["target_ip"], "10.0.0.2");
  // The static address was left unset and must come out as null, under a key that is still
  // present.
  EXPECT_TRUE(j["static_ip"].is_null());
  // The free function and the ProtocolBridge member are two ways to the same conversion; comparing
  // whole objects keeps them from drifting apart.
  EXPECT_EQ(j, ProtocolBridge::_nvm_config_to_dict(c));
}

TEST(DiscoveredJson, HasTheAnnouncedFieldsThenEightDerivedValues) {
  // Fields not assigned below still have defined values through the braces, which matters because
  // the converter reads the whole record.
  qiro::models::DiscoveredBridge d{};
  d.magic = qiro::DISC_MAGIC;
  d.device_type = 7;  // names no model
  d.mac = "00:1A:2B:3C:4D:5E";
  d.ip = "192.168.1.20";
  d.from_ip = "192.168.1.20";
  d.raw_mac = std::string(6, '\x01');
  const Json j = ProtocolBridge::_discovered_bridge_to_dict(d);
  // The record's part ends at from_ip, and the eight derived values run from model to
  // update_required. ip and from_ip stay separate keys even when, as here, they hold the same
  // address. raw_mac is set above but must not appear.
  const std::vector<std::string> expected{"magic",
                                          "device_type",
                                          "mac",
                                          "ip",
                                          "backbone_port",
                                          "config_port",
                                          "connected_peers",
                                          "max_peers",
                                          "fw_version",
                                          "bridge_mode",
                                          "role",
                                          "ota_device_id",
                                          "proto_version",
                                          "eui64",
                                          "ezsp_version",
                                          "ip_mode",
                                          "tls_enabled",
                                          "auth_required",
                                          "rawmac_enabled",
                                          "hostname",
                                          "from_ip",
                                          "model",
                                          "is_pro",
                                          "is_recovery",
                                          "role_name",
                                          "bridge_mode_name",
                                          "ip_mode_name",
                                          "proto_version_str",
                                          "update_required"};
  EXPECT_EQ(keys_of(j), expected);
  // A device type without a model name is shown with its number, so 7 gives Unknown (7). The
  // status form differs: it falls back to the board name and then to Unknown without a number.
  EXPECT_EQ(j["model"], "Unknown (7)");
  // Comparing with false also fixes the type: a null or a 0 under this key would not be equal to
  // it.
  EXPECT_EQ(j["is_pro"], false);
}

}  // namespace
}  // namespace qiro::app
