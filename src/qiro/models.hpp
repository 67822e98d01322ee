// Unit records: immutable values decoded from management and discovery messages (status,
// tunnel client slots, telemetry, stored configuration, discovery announcements), with the
// derived display values the application shows. Field names are the JSON keys the
// application publishes, so they and their order are part of the page contract.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/constants.hpp"
#include "qiro/frames.hpp"
#include "qiro/proto/qiro_management.pb.h"

namespace qiro::models {

// Schema types handed out unchanged by the radio scan, GPIO diagnosis and OTA commands.
using BeaconInfo = qiro::BeaconInfo;
using GpioDiagResponse = qiro::GpioDiagResponse;
using GpioDiagStatus = qiro::GpioDiagResponse;
using OtaStatusResponse = qiro::OtaStatusResponse;

// Bytes as upper-case hexadecimal pairs joined by ':' ("00:1A:2B"); empty gives "".
std::string _format_hex(std::string_view raw);
// An identifier that already is text: returned in upper case.
std::string _format_hex_text(std::string_view text);
// Exactly 4 bytes, not all zero, as dotted-quad text; anything else is absent.
std::optional<std::string> _format_ipv4(std::string_view raw);
// An address that already is text: absent when absent, empty or "0.0.0.0".
std::optional<std::string> _format_ipv4_text(std::optional<std::string> text);

// One tunnel client slot of a unit.
struct TunnelClient {
  std::uint32_t slot;
  int state;  // TunnelClientState
  std::optional<std::uint32_t> peer_node_id;
  std::optional<std::uint32_t> peer_channel;
  std::optional<std::string> peer_ip;
  std::uint32_t uptime_sec;
  std::optional<std::uint32_t> rx_age_ms;

  static TunnelClient from_proto(const qiro::TunnelClientStatus& msg);

  std::string state_name() const;
  bool attached() const;

  friend bool operator==(const TunnelClient&, const TunnelClient&) = default;
};

// A unit's status, as answered to a status request.
struct BridgeStatus {
  bool joined;
  std::uint32_t channel;
  std::uint32_t pan_id;
  bool target_configured;
  bool peer_in_neighbor_table;
  int bridge_mode;  // BridgeMode
  int active_role;  // ZigbeeRole
  bool ezsp_connected;
  int network_state;  // NetworkState
  std::uint32_t ota_device_id;
  int boot_reason;  // BootReason
  std::int32_t tx_power_dbm;
  std::uint32_t node_id;
  std::string ethernet_mac;
  std::optional<std::string> ip_address = std::nullopt;
  std::string firmware_version = {};
  std::string eui64 = {};
  std::uint32_t proto_version = 0;
  std::string ezsp_version = {};
  std::uint32_t ram_total = 0;
  std::uint32_t flash_total = 0;
  std::optional<std::string> netmask = std::nullopt;
  std::optional<std::string> gateway = std::nullopt;
  std::optional<std::string> dns = std::nullopt;
  int ip_mode = qiro::IP_MODE_DHCP;  // IpAssignmentMode
  bool tls_enabled = false;
  bool auth_required = false;
  bool rawmac_enabled = false;
  int status_code = qiro::STATUS_OK;  // StatusCode
  std::string board_name = {};
  std::uint32_t pcb_revision = 0;
  std::string hostname = {};
  bool factory_certified = false;
  std::int32_t mfg_rssi_offset = 0;
  std::optional<std::string> peer_ip = std::nullopt;
  std::vector<TunnelClient> clients = {};
  int tclk_state = qiro::TCLK_STATE_PROVISIONAL;  // TclkState
  Bytes raw_ethernet_mac = {};
  Bytes raw_ip_address = {};
  Bytes raw_eui64 = {};

  static BridgeStatus from_proto(const qiro::StatusResponse& msg);
  // Throws DecodeError when the payload is not a StatusResponse.
  static BridgeStatus from_payload(std::string_view payload);

  std::string role_name() const;
  std::string bridge_mode_name() const;
  std::string ip_mode_name() const;
  std::string network_state_name() const;
  std::string tclk_state_name() const;
  std::string boot_reason_name() const;
  bool is_ota_boot() const;
  bool is_recovery() const;
  bool has_nvm3() const;
  std::string proto_version_str() const;
  std::string pcb_revision_str() const;
  bool update_required() const;

  friend bool operator==(const BridgeStatus&, const BridgeStatus&) = default;
};

// A unit's run-time counters; cpu_*_pct values are in tenths of a percent.
struct BridgeTelemetry {
  std::uint32_t uptime_sec = 0;
  std::uint32_t heap_free = 0;
  std::uint32_t heap_min_free = 0;
  std::uint32_t heap_total = 0;
  std::uint32_t stack_bridge_min = 0;
  std::uint32_t stack_worker_min = 0;
  std::uint32_t rx_packets = 0;
  std::uint32_t tx_packets = 0;
  std::uint32_t rx_bytes = 0;
  std::uint32_t err_packets = 0;
  std::uint32_t connected_peers = 0;
  std::uint32_t cpu_total_pct = 0;
  std::uint32_t cpu_bridge_pct = 0;
  std::uint32_t cpu_worker_pct = 0;
  std::uint32_t cpu_zigbee_pct = 0;
  std::uint32_t cpu_idle_pct = 0;
  std::uint32_t ram_total = 0;
  std::uint32_t ezsp_uptime_sec = 0;
  std::uint32_t bridge_uptime_sec = 0;
  bool ezsp_connected = false;
  std::uint32_t rx_mac_drops = 0;
  std::uint32_t buf_alloc_drops = 0;
  std::uint32_t tcp_tx_drops = 0;
  std::uint32_t link_status_rx_count = 0;
  std::uint32_t peer_neighbor_age = 0;
  std::int32_t peer_in_cost = 0;
  std::int32_t peer_out_cost = 0;
  std::uint32_t peer_lqi = 0;
  std::uint32_t peer_last_rx_age_sec = 0;
  std::uint32_t w5500_interrupt_count = 0;
  std::int32_t mcu_temperature_c = 0;

  static BridgeTelemetry from_proto(const qiro::TelemetryResponse& msg);
  // Throws DecodeError when the payload is not a TelemetryResponse.
  static BridgeTelemetry from_payload(std::string_view payload);

  std::uint64_t total_drops() const;
  bool is_peer_in_neighbors() const;
  double cpu_total_percent() const;
  double cpu_bridge_percent() const;
  double cpu_worker_percent() const;
  double cpu_zigbee_percent() const;
  double cpu_idle_percent() const;
  std::uint32_t heap_used() const;
  std::uint32_t ram_in_use() const;
  double ram_in_use_percent() const;

  friend bool operator==(const BridgeTelemetry&, const BridgeTelemetry&) = default;
};

// A unit's stored (NVM3) configuration. Can be turned back into its message.
struct BridgeNvmConfig {
  std::uint32_t version = 1;
  int mode = qiro::MODE_CLIENT;  // BridgeMode
  std::optional<std::string> target_ip = std::nullopt;
  std::uint32_t target_port = DEFAULT_MGMT_PORT;
  std::int32_t tx_power_dbm = 20;
  bool auto_discover = false;
  int role = qiro::ROLE_COORDINATOR;  // ZigbeeRole
  int ip_mode = qiro::IP_MODE_DHCP;   // IpAssignmentMode
  std::optional<std::string> static_ip = std::nullopt;
  std::optional<std::string> static_netmask = std::nullopt;
  std::optional<std::string> static_gateway = std::nullopt;
  std::optional<std::string> static_dns = std::nullopt;
  bool tls_enabled = false;
  bool auth_enabled = false;
  bool rawmac_enabled = false;
  std::string hostname = {};
  Bytes raw_target_ip = {};

  static BridgeNvmConfig from_proto(const qiro::BridgeNvmConfig& msg);
  // Throws DecodeError when the payload is not a BridgeNvmConfig message.
  static BridgeNvmConfig from_payload(std::string_view payload);

  // Never fails: an address that does not convert is sent as 4 zero bytes.
  qiro::BridgeNvmConfig to_proto() const;
  Bytes to_payload() const;

  std::string role_name() const;
  std::string bridge_mode_name() const;
  std::string ip_mode_name() const;

  friend bool operator==(const BridgeNvmConfig&, const BridgeNvmConfig&) = default;
};

// One unit as it announced itself in answer to a discovery probe.
struct DiscoveredBridge {
  std::uint32_t magic;
  int device_type;  // DeviceModel
  std::string mac;
  std::optional<std::string> ip = std::nullopt;
  std::uint32_t backbone_port = DEFAULT_BACKBONE_PORT;
  std::uint32_t config_port = DEFAULT_MGMT_PORT;
  std::uint32_t connected_peers = 0;
  std::uint32_t max_peers = 0;
  std::string fw_version = {};
  int bridge_mode = qiro::MODE_CLIENT;  // BridgeMode
  int role = qiro::ROLE_ROUTER;         // ZigbeeRole
  std::uint32_t ota_device_id = 0;
  std::uint32_t proto_version = 0;
  std::string eui64 = {};
  std::string ezsp_version = {};
  int ip_mode = qiro::IP_MODE_DHCP;  // IpAssignmentMode
  bool tls_enabled = false;
  bool auth_required = false;
  bool rawmac_enabled = false;
  std::string hostname = {};
  std::string from_ip = {};
  Bytes raw_mac = {};
  Bytes raw_ip = {};
  Bytes raw_eui64 = {};

  // Both throw InvalidValueError("Invalid discovery magic: 0x%08x") for a wrong magic;
  // from_payload throws DecodeError when the payload is not an announcement.
  static DiscoveredBridge from_proto(const qiro::DiscoveryAnnounceResponse& msg,
                                     std::string_view from_ip = {});
  static DiscoveredBridge from_payload(std::string_view payload, std::string_view from_ip = {});

  std::string model() const;
  bool is_pro() const;
  bool is_recovery() const;
  std::string role_name() const;
  std::string bridge_mode_name() const;
  std::string ip_mode_name() const;
  std::string proto_version_str() const;
  bool update_required() const;

  friend bool operator==(const DiscoveredBridge&, const DiscoveredBridge&) = default;
};

}  // namespace qiro::models
