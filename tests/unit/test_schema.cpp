// The compiled management schema against the wire contract: every message, field number,
// type and enumeration value, the reserved numbers, and a few exact encodings.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "qiro/constants.hpp"
#include "qiro/frames.hpp"
#include "qiro/proto/qiro_management.pb.h"
#include "support/hex.hpp"

namespace qiro {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// "Name: number field type, ..." with type a scalar type name, or an enumeration or
// message name; "repeated " before the type marks a list.
const std::vector<std::string> kMessages = {
    "TunnelClientStatus: 1 slot uint32, 2 state TunnelClientState, 3 peer_node_id uint32, "
    "4 peer_channel uint32, 5 peer_ip bytes, 6 uptime_sec uint32, 7 rx_age_ms uint32",
    "StatusResponse: 1 joined bool, 2 channel uint32, 3 pan_id uint32, 4 target_configured bool, "
    "5 peer_in_neighbor_table bool, 6 bridge_mode BridgeMode, 7 active_role ZigbeeRole, "
    "8 ezsp_connected bool, 9 network_state NetworkState, 10 ota_device_id uint32, "
    "11 boot_reason BootReason, 12 tx_power_dbm sint32, 13 node_id uint32, "
    "14 ethernet_mac bytes, 15 ip_address bytes, 16 firmware_version string, 17 eui64 bytes, "
    "18 proto_version uint32, 19 ezsp_version string, 20 ram_total uint32, "
    "21 flash_total uint32, 22 ipv4 Ipv4NetworkConfig, 23 ip_mode IpAssignmentMode, "
    "24 tls_enabled bool, 25 auth_required bool, 26 rawmac_enabled bool, "
    "27 status_code StatusCode, 28 board_name string, 29 pcb_revision uint32, "
    "30 hostname string, 31 factory_certified bool, 32 mfg_rssi_offset sint32, "
    "34 peer_ip bytes, 35 clients repeated TunnelClientStatus, 36 tclk_state TclkState",
    "TelemetryRequest: 1 reset_watermarks bool",
    "TelemetryResponse: 1 uptime_sec uint32, 2 heap_free uint32, 3 heap_min_free uint32, "
    "4 heap_total uint32, 5 stack_bridge_min uint32, 6 stack_worker_min uint32, "
    "7 rx_packets uint32, 8 tx_packets uint32, 9 rx_bytes uint32, 10 err_packets uint32, "
    "11 connected_peers uint32, 12 cpu_total_pct uint32, 13 cpu_bridge_pct uint32, "
    "14 cpu_worker_pct uint32, 15 cpu_zigbee_pct uint32, 16 cpu_idle_pct uint32, "
    "17 ram_total uint32, 18 ezsp_uptime_sec uint32, 19 bridge_uptime_sec uint32, "
    "20 ezsp_connected bool, 21 rx_mac_drops uint32, 22 buf_alloc_drops uint32, "
    "23 tcp_tx_drops uint32, 24 link_status_rx_count uint32, 25 peer_neighbor_age uint32, "
    "26 peer_in_cost int32, 27 peer_out_cost int32, 28 peer_lqi uint32, "
    "29 peer_last_rx_age_sec uint32, 30 w5500_interrupt_count uint32, "
    "31 mcu_temperature_c sint32",
    "TapTelemetryResponse: 1 host_frames uint32, 2 host_injected uint32, "
    "3 raw_tx_submitted uint32, 4 raw_tx_rejected uint32, 5 raw_tx_failed uint32, "
    "6 raw_tx_unknown uint32, 7 rx_mirrored uint32, 8 tx_mirrored uint32, "
    "9 mirror_skipped uint32, 10 downlink_filtered uint32, 11 tcp_tx_drops uint32, "
    "12 rx_ring_overflow_bytes uint32, 13 checksum_mismatches uint32, 14 rx_mac_drops uint32, "
    "15 buf_alloc_drops uint32, 16 link_status_rx_count uint32",
    "ConfigTargetRequest: 1 mode BridgeMode, 2 target_ip bytes, 3 target_port uint32, "
    "4 peer_node_id uint32",
    "Ipv4NetworkConfig: 1 ip bytes, 2 netmask bytes, 3 gateway bytes, 4 dns bytes",
    "SetNetworkConfigRequest: 1 ip_mode IpAssignmentMode, 2 ipv4 Ipv4NetworkConfig, "
    "3 tls_enabled bool, 4 auth_enabled bool, 5 rawmac_enabled bool, 6 hostname string",
    "BridgeNvmConfig: 1 version uint32, 2 mode BridgeMode, 3 target_ip bytes, "
    "4 target_port uint32, 5 tx_power_dbm sint32, 6 auto_discover bool, 7 role ZigbeeRole, "
    "8 ip_mode IpAssignmentMode, 9 static_ipv4 Ipv4NetworkConfig, 10 tls_enabled bool, "
    "11 auth_enabled bool, 12 rawmac_enabled bool, 13 hostname string",
    "SetHostnameRequest: 1 hostname string",
    "SetTxPowerRequest: 1 power_dbm sint32",
    "SetRoleRequest: 1 role ZigbeeRole",
    "NetworkActionRequest: 1 action NetworkAction, 3 target_ip bytes",
    "NodeIdMessage: 1 node_id uint32, 2 channel uint32",
    "BootPingMessage: 1 boot_reason BootReason",
    "OtaBeginRequest: 1 total_size uint32, 2 image_crc uint32, 3 slot_id uint32",
    "OtaStatusResponse: 1 status_code OtaStatusCode, 2 bytes_written uint32, 3 percent uint32",
    "DiscoverySearchRequest: 1 magic uint32",
    "DiscoveryAnnounceResponse: 1 magic uint32, 2 device_type DeviceModel, 3 mac bytes, "
    "4 ip bytes, 5 backbone_port uint32, 6 config_port uint32, 7 connected_peers uint32, "
    "8 max_peers uint32, 9 fw_version string, 10 bridge_mode BridgeMode, 11 role ZigbeeRole, "
    "12 ota_device_id uint32, 13 proto_version uint32, 14 eui64 bytes, 15 ezsp_version string, "
    "16 ip_mode IpAssignmentMode, 17 tls_enabled bool, 18 auth_required bool, "
    "19 rawmac_enabled bool, 20 hostname string",
    "BeaconInfo: 1 pan_id uint32, 2 channel uint32, 3 rssi_dbm sint32, 4 lqi uint32, "
    "5 extended_pan_id bytes, 6 allowing_join bool, 7 sender uint32",
    "RfScanRequest: 1 channel_mask uint32, 2 duration_exponent uint32, 3 max_beacons uint32, "
    "4 expected_pan_id uint32",
    "RfScanResponse: 1 status StatusCode, 2 beacons repeated BeaconInfo",
    "GpioDiagRequest: 1 read_button bool, 2 reset_button_latch bool, 3 set_led_mask uint32",
    "GpioDiagResponse: 1 status StatusCode, 2 button_pressed bool, 3 button_press_count uint32, "
    "4 led_mask uint32",
};

// "Name: VALUE number, ...".
const std::vector<std::string> kEnums = {
    "PacketType: PKT_TYPE_NONE 0x00, PKT_TYPE_MAC_FRAME 0x01, PKT_TYPE_CONFIG_TARGET 0x90, "
    "PKT_TYPE_NODE_ID 0x91, PKT_TYPE_BOOT_PING 0x92, PKT_TYPE_RESET_TARGET 0x93, "
    "PKT_TYPE_SET_TX_POWER 0x94, PKT_TYPE_NETWORK_STEER 0x95, PKT_TYPE_STATUS_REQ 0x96, "
    "PKT_TYPE_STATUS_RESP 0x97, PKT_TYPE_NETWORK_LEAVE 0x98, PKT_TYPE_GET_CONFIG 0x99, "
    "PKT_TYPE_CONFIG_RESP 0x9A, PKT_TYPE_SET_ROLE 0x9B, PKT_TYPE_TELEMETRY_REQ 0x9C, "
    "PKT_TYPE_RESET_NVRAM 0x9D, PKT_TYPE_LOG_MESSAGE 0x9E, PKT_TYPE_TELEMETRY_RESP 0x9F, "
    "PKT_TYPE_DISC_SEARCH 0xA0, PKT_TYPE_DISC_ANNOUNCE 0xA1, PKT_TYPE_SET_NET_CONFIG 0xA2, "
    "PKT_TYPE_SET_HOSTNAME 0xA3, PKT_TYPE_RF_SCAN_REQ 0xA4, PKT_TYPE_RF_SCAN_RESP 0xA5, "
    "PKT_TYPE_GPIO_DIAG_REQ 0xA6, PKT_TYPE_GPIO_DIAG_RESP 0xA7, PKT_TYPE_REBOOT 0xA8, "
    "PKT_TYPE_OTA_BEGIN 0xB0, PKT_TYPE_OTA_CHUNK 0xB1, PKT_TYPE_OTA_FINISH 0xB2, "
    "PKT_TYPE_OTA_STATUS 0xB3, PKT_TYPE_TAP_TELEMETRY_REQ 0xC0, PKT_TYPE_TAP_TELEMETRY_RESP 0xC1",
    "IpAssignmentMode: IP_MODE_DHCP 0, IP_MODE_STATIC 1",
    "DeviceModel: DEVICE_MODEL_UNKNOWN 0, DEVICE_MODEL_MG24 1, DEVICE_MODEL_MG26 2, "
    "DEVICE_MODEL_TOVO24 3, DEVICE_MODEL_TOVO26 4",
    "ZigbeeRole: ROLE_COORDINATOR 0, ROLE_ROUTER 1, ROLE_RECOVERY 2",
    "BridgeMode: MODE_SERVER 0, MODE_CLIENT 1",
    "NetworkState: NET_STATE_NO_NETWORK 0, NET_STATE_JOINING 1, NET_STATE_JOINED 2, "
    "NET_STATE_LEAVING 3, NET_STATE_RECOVERY 4",
    "TclkState: TCLK_STATE_PROVISIONAL 0, TCLK_STATE_REQUESTING 1, TCLK_STATE_VERIFIED 2, "
    "TCLK_STATE_LEGACY_TC 3",
    "TunnelClientState: TUNNEL_CLIENT_DISCONNECTED 0, TUNNEL_CLIENT_CONNECTED 1, "
    "TUNNEL_CLIENT_ATTACHED 2",
    "OtaStatusCode: OTA_OK 0, OTA_BUSY 1, OTA_VERIFY_OK 2, OTA_VERIFY_FAIL 3, "
    "OTA_STORAGE_ERR 4, OTA_REBOOTING 5",
    "NetworkAction: ACTION_UNSPECIFIED 0, ACTION_STEER 1, ACTION_LEAVE 2, ACTION_RESET_NVRAM 3, "
    "ACTION_RESET_TARGET 4, ACTION_REBOOT 5",
    "StatusCode: STATUS_OK 0, STATUS_ERR_INVALID_PARAM 1, STATUS_ERR_FLASH 2, STATUS_ERR_APPLY 3",
    "BootReason: BOOT_REASON_UNKNOWN 0, BOOT_REASON_POWER_ON 1, BOOT_REASON_EXTERNAL_PIN 2, "
    "BOOT_REASON_BROWNOUT 3, BOOT_REASON_WATCHDOG 4, BOOT_REASON_SOFTWARE 5, "
    "BOOT_REASON_CRASH 6, BOOT_REASON_FAULT 7, BOOT_REASON_FATAL 8, BOOT_REASON_FLASH 9, "
    "BOOT_REASON_BOOTLOADER 10, BOOT_REASON_OTA_INSTALLED 11, BOOT_REASON_FIB_BOOTLOADER 12, "
    "BOOT_REASON_RECOVERY_FALLBACK 13",
};

// One table line taken apart. The meaning of the words depends on the table: number, name and type
// for a message field, name and number for an enumeration value.
struct Entry {
  std::string name;
  std::vector<std::vector<std::string>> items;  // the words of each comma-separated item
};

// Turns "SetTxPowerRequest: 1 power_dbm sint32" into that name and the single item {"1",
// "power_dbm", "sint32"}. Each line needs its colon: without one, find gives npos, npos + 1 wraps
// to 0, and the whole line would serve as both name and items.
Entry split_entry(const std::string& line) {
  Entry e;
  const auto colon = line.find(':');
  e.name = line.substr(0, colon);
  std::stringstream rest(line.substr(colon + 1));
  std::string item;
  // A comma always ends an item, so none may appear within one. The blank after the comma stays in
  // the item and is dropped when the words are read.
  while (std::getline(rest, item, ',')) {
    std::stringstream words(item);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    e.items.push_back(w);
  }
  return e;
}

// The field's type as the table writes it.
std::string type_text(const FieldDescriptor* f) {
  std::string type;
  // For enumerations and messages type_name() would only say "enum" or "message", so the name of
  // the type referred to is used. That way a field switched to another enumeration is noticed too.
  if (f->type() == FieldDescriptor::TYPE_ENUM) {
    type = std::string(f->enum_type()->name());
  } else if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
    type = std::string(f->message_type()->name());
  } else {
    // The scalar names tell apart types that share a C++ type but differ on the wire, such as
    // int32 and sint32.
    type = std::string(f->type_name());
  }
  // The prefix has the form that the field test rebuilds from the third and fourth word of an
  // item.
  return f->is_repeated() ? "repeated " + type : type;
}

// Any generated message leads to the descriptor of the file that defines it. Descriptors belong to
// the protobuf library and live as long as the program, so callers keep plain pointers and never
// delete them.
const FileDescriptor* schema() {
  return StatusResponse::descriptor()->file();
}

// The other tests walk the tables, so a message or enumeration absent from them would go unchecked
// there. Equal counts here, together with matching names at each position, close that gap.
TEST(Schema, FileHoldsExactly24MessagesAnd12EnumsInOrder) {
  const auto* file = schema();
  EXPECT_EQ(file->package(), "qiro");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  // These counts are asserted, not merely expected, because the loops below index both the
  // descriptor and the tables up to 24 and 12.
  ASSERT_EQ(file->message_type_count(), 24);
  ASSERT_EQ(file->enum_type_count(), 12);
  ASSERT_EQ(kMessages.size(), 24u);
  ASSERT_EQ(kEnums.size(), 12u);
  // Options are a message themselves, and one with nothing set encodes to zero bytes. Any file
  // option, for example a java_package, would make this size positive.
  EXPECT_EQ(file->options().ByteSizeLong(), 0u);
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  for (int i = 0; i < 24; ++i) {
    // Positions follow the order of declaration in the schema, so the table has to be kept in that
    // order as well.
    EXPECT_EQ(file->message_type(i)->name(), split_entry(kMessages[i]).name) << i;
  }
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(file->enum_type(i)->name(), split_entry(kEnums[i]).name) << i;
  }
}

// Each table line is compared with its descriptor in both directions: a field missing from the
// schema and one missing from the table both upset the count, and after that each position is
// compared by number, name and type.
TEST(Schema, EveryMessageFieldMatchesTheWireContract) {
  for (const auto& line : kMessages) {
    const auto entry = split_entry(line);
    const Descriptor* d = schema()->FindMessageTypeByName(entry.name);
    // Asserted because every following line dereferences the pointer.
    ASSERT_NE(d, nullptr) << entry.name;
    EXPECT_EQ(d->nested_type_count(), 0) << entry.name;
    EXPECT_EQ(d->enum_type_count(), 0) << entry.name;
    // This also rules out proto3 "optional" on a field, since protobuf represents that as a
    // synthetic oneof with one member, which is counted here.
    EXPECT_EQ(d->oneof_decl_count(), 0) << entry.name;
    EXPECT_EQ(d->extension_count(), 0) << entry.name;
    EXPECT_EQ(d->options().ByteSizeLong(), 0u) << entry.name;
    // Equal counts are required before the loop, which uses one index for both the fields and the
    // items.
    ASSERT_EQ(d->field_count(), static_cast<int>(entry.items.size())) << entry.name;
    for (int i = 0; i < d->field_count(); ++i) {
      const auto& w = entry.items[static_cast<std::size_t>(i)];
      const FieldDescriptor* f = d->field(i);
      // The checked at() makes an item with too few words throw and fail the test instead of
      // reading past its end.
      const std::string where = entry.name + "." + w.at(1);
      EXPECT_EQ(f->number(), std::stoi(w.at(0))) << where;
      EXPECT_EQ(f->name(), w.at(1)) << where;
      std::string type = w.at(2);
      // Only a list has a fourth word. "35 clients repeated TunnelClientStatus" has "repeated" as
      // its third word and is joined to "repeated TunnelClientStatus", just as type_text writes
      // it.
      if (w.size() > 3) type += " " + w.at(3);
      EXPECT_EQ(type_text(f), type) << where;
      // Scalars are plain proto3 fields; only singular message fields carry presence.
      EXPECT_EQ(f->has_presence(), f->type() == FieldDescriptor::TYPE_MESSAGE && !f->is_repeated())
          << where;
      // Proto3 has no explicit defaults, so an unset scalar reads as zero, false or empty, and a
      // receiver cannot tell that from a value sent as such.
      EXPECT_FALSE(f->has_default_value()) << where;
      // Catches settings that could alter a field without changing its type, such as packed =
      // false on a list, or a deprecated mark.
      EXPECT_EQ(f->options().ByteSizeLong(), 0u) << where;
    }
  }
}

// A reserved number cannot be given to a new field, which would otherwise be misread by a peer
// that still knows the old one. In the table these are the gaps between 32 and 34 in
// StatusResponse and between 1 and 3 in NetworkActionRequest.
TEST(Schema, ReservedNumbersAreExactlyTheTwoRetiredFields) {
  for (int i = 0; i < schema()->message_type_count(); ++i) {
    const Descriptor* d = schema()->message_type(i);
    std::vector<std::pair<int, int>> ranges;
    for (int r = 0; r < d->reserved_range_count(); ++r) {
      // The end of a range is exclusive, so {33, 34} stands for the number 33 alone and {2, 3} for
      // 2 alone.
      ranges.emplace_back(d->reserved_range(r)->start, d->reserved_range(r)->end);
    }
    // Stays empty for the other messages, so a reservation added anywhere else fails the test too.
    std::vector<std::pair<int, int>> want;
    if (d->name() == "StatusResponse") want = {{33, 34}};
    if (d->name() == "NetworkActionRequest") want = {{2, 3}};
    EXPECT_EQ(ranges, want) << d->name();
    // Only numbers are reserved. The old field names are not held back.
    EXPECT_EQ(d->reserved_name_count(), 0) << d->name();
  }
}

TEST(Schema, EveryEnumValueMatchesTheWireContract) {
  for (const auto& line : kEnums) {
    const auto entry = split_entry(line);
    const EnumDescriptor* e = schema()->FindEnumTypeByName(entry.name);
    ASSERT_NE(e, nullptr) << entry.name;
    // A value added to the schema but not to the table fails here, and the loop can rely on one
    // index for both.
    ASSERT_EQ(e->value_count(), static_cast<int>(entry.items.size())) << entry.name;
    for (int i = 0; i < e->value_count(); ++i) {
      const auto& w = entry.items[static_cast<std::size_t>(i)];
      EXPECT_EQ(e->value(i)->name(), w.at(0)) << entry.name;
      // Base 0 lets the prefix decide, so the table may mix "0x9A", read as 154, with "13", read
      // as 13. A decimal number must not be given a leading zero, which would make it octal.
      EXPECT_EQ(e->value(i)->number(), std::stoi(w.at(1), nullptr, 0)) << w.at(0);
    }
  }
}

using test::from_hex;

// Fixed bytes guard what the descriptor checks cannot show: that the generated code really writes
// these values as other devices expect them. Each encoding begins with a tag, the field number
// times 8 plus the wire type, which is 0 for the varints used here.
TEST(Schema, ExactEncodings) {
  StatusResponse status;
  // The tag is 12 * 8 = 96, or 0x60. A sint32 is zigzag encoded, so a small negative number stays
  // short: -5 becomes 2 * 5 - 1 = 9, a single byte.
  status.set_tx_power_dbm(-5);
  EXPECT_EQ(status.SerializeAsString(), from_hex("60 09"));  // field 12, zigzag 9

  TelemetryResponse telemetry;
  // A plain int32 is widened to 64 bits before it is written, so -1 takes ten bytes: nine of FF
  // carry 63 one bits and the final 01 carries the last. The tag, 26 * 8 = 208, no longer fits in
  // seven bits and becomes D0 01.
  telemetry.set_peer_in_cost(-1);
  EXPECT_EQ(telemetry.SerializeAsString(), from_hex("D0 01 FF FF FF FF FF FF FF FF FF 01"));

  DiscoverySearchRequest probe;
  // A uint32 goes out in groups of seven bits, lowest first, with the top bit set on every byte
  // but the last. This value needs five such bytes, so a change to the constant shows up here as a
  // change on the wire.
  probe.set_magic(DISC_MAGIC);
  EXPECT_EQ(probe.SerializeAsString(), from_hex("08 CF A4 A5 8A 05"));

  TelemetryRequest reset;
  reset.set_reset_watermarks(true);
  EXPECT_EQ(reset.SerializeAsString(), from_hex("08 01"));
  // Fields at their default value are not written, so an untouched message is zero bytes long. An
  // empty payload is therefore a valid message.
  EXPECT_EQ(TelemetryRequest{}.SerializeAsString(), "");
}

// Covers two things a receiver depends on: a number unknown to an enumeration is kept, and an
// absent message field can be told from an empty one.
TEST(Schema, OpenEnumsAndMessagePresenceSurviveParsing) {
  StatusResponse parsed;
  // 0x38 is 7 * 8, the tag of field 7. ZigbeeRole defines only 0 to 2, yet the parse succeeds and
  // the 7 survives, so code that switches on such a field has to expect values without a name.
  ASSERT_TRUE(parsed.ParseFromString(from_hex("38 07")));  // active_role = 7
  EXPECT_EQ(static_cast<int>(parsed.active_role()), 7);

  // ParseFromString clears the message first, so nothing of the previous parse is left. STATUS_OK
  // is 0, which means that a response without a status code reads the same as one reporting
  // success.
  ASSERT_TRUE(parsed.ParseFromString(""));
  EXPECT_FALSE(parsed.has_ipv4());
  EXPECT_EQ(parsed.status_code(), STATUS_OK);
  // The tag is 22 * 8 + 2 = 178, written as B2 01, where wire type 2 announces a length. The
  // length 00 follows, and no content.
  ASSERT_TRUE(parsed.ParseFromString(from_hex("B2 01 00")));  // field 22, empty message
  // Presence comes from the tag having been seen, not from the content: the submessage counts as
  // set although every field in it is at its default.
  EXPECT_TRUE(parsed.has_ipv4());
  EXPECT_TRUE(parsed.ipv4().ip().empty());
}

}  // namespace
}  // namespace qiro
