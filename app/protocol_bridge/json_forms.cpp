// The JSON forms of the unit records: record fields in declared order without the raw byte
// strings, then the derived display values. Key order is part of the page contract.
#include "protocol_bridge/protocol_bridge.hpp"

#include "json_text.hpp"
#include "qiro/constants.hpp"

namespace qiro::app {
namespace {

// Builds one element of the "clients" array in the status form. The peer fields and the receive
// age may be null, while slot, state and uptime are written as they stand.
Json tunnel_client_to_dict(const qiro::models::TunnelClient& c) {
  Json j = Json::object();
  j["slot"] = c.slot;
  j["state"] = c.state;
  j["peer_node_id"] = optional_json(c.peer_node_id);
  j["peer_channel"] = optional_json(c.peer_channel);
  j["peer_ip"] = optional_json(c.peer_ip);
  j["uptime_sec"] = c.uptime_sec;
  j["rx_age_ms"] = optional_json(c.rx_age_ms);
  return j;
}

}  // namespace

// Finds the display name in two lookups, from the OTA device id to a model and from the model to
// its name. A miss in either one falls through to the board name the unit reported, and an empty
// board name ends in "Unknown", so the result is never empty unless the name table itself holds an
// empty name.
std::string _status_model_name(const qiro::models::BridgeStatus& status) {
  auto model = qiro::OTA_DEVICE_ID_TO_DEVICE_MODEL.find(status.ota_device_id);
  if (model != qiro::OTA_DEVICE_ID_TO_DEVICE_MODEL.end()) {
    auto name = qiro::DEVICE_MODELS.find(model->second);
    if (name != qiro::DEVICE_MODELS.end()) return name->second;
  }
  // Also reached when the id maps to a model that has no entry in DEVICE_MODELS, not just when the
  // id is unknown.
  if (!status.board_name.empty()) return status.board_name;
  return "Unknown";
}

// Writes the stored fields first, then the values the record's own methods derive from them. Raw
// codes and their readable names travel side by side under separate keys, so a new code needs both
// entries.
Json ProtocolBridge::_status_to_dict(const qiro::models::BridgeStatus& s) {
  Json j = Json::object();
  j["joined"] = s.joined;
  j["channel"] = s.channel;
  j["pan_id"] = s.pan_id;
  j["target_configured"] = s.target_configured;
  j["peer_in_neighbor_table"] = s.peer_in_neighbor_table;
  j["bridge_mode"] = s.bridge_mode;
  j["active_role"] = s.active_role;
  j["ezsp_connected"] = s.ezsp_connected;
  j["network_state"] = s.network_state;
  j["ota_device_id"] = s.ota_device_id;
  j["boot_reason"] = s.boot_reason;
  j["tx_power_dbm"] = s.tx_power_dbm;
  j["node_id"] = s.node_id;
  j["ethernet_mac"] = s.ethernet_mac;
  j["ip_address"] = optional_json(s.ip_address);
  j["firmware_version"] = s.firmware_version;
  j["eui64"] = s.eui64;
  j["proto_version"] = s.proto_version;
  j["ezsp_version"] = s.ezsp_version;
  j["ram_total"] = s.ram_total;
  j["flash_total"] = s.flash_total;
  j["netmask"] = optional_json(s.netmask);
  j["gateway"] = optional_json(s.gateway);
  j["dns"] = optional_json(s.dns);
  j["ip_mode"] = s.ip_mode;
  j["tls_enabled"] = s.tls_enabled;
  j["auth_required"] = s.auth_required;
  j["rawmac_enabled"] = s.rawmac_enabled;
  j["status_code"] = s.status_code;
  j["board_name"] = s.board_name;
  j["pcb_revision"] = s.pcb_revision;
  j["hostname"] = s.hostname;
  j["factory_certified"] = s.factory_certified;
  j["mfg_rssi_offset"] = s.mfg_rssi_offset;
  j["peer_ip"] = optional_json(s.peer_ip);
  // Starts as an explicit array because a default Json is null: with no clients the page then gets
  // [] and can loop over it without a check.
  Json clients = Json::array();
  for (const auto& c : s.clients) clients.push_back(tunnel_client_to_dict(c));
  // The local array is not used again, so it is moved in rather than copied.
  j["clients"] = std::move(clients);
  j["tclk_state"] = s.tclk_state;

  j["role_name"] = s.role_name();
  j["bridge_mode_name"] = s.bridge_mode_name();
  j["ip_mode_name"] = s.ip_mode_name();
  j["network_state_name"] = s.network_state_name();
  j["boot_reason_name"] = s.boot_reason_name();
  j["is_ota_boot"] = s.is_ota_boot();
  j["is_recovery"] = s.is_recovery();
  j["has_nvm3"] = s.has_nvm3();
  j["proto_version_str"] = s.proto_version_str();
  j["pcb_revision_str"] = s.pcb_revision_str();
  // Can differ from "board_name" above: with an unknown device id and an empty board name,
  // "board_name" stays "" while "model" reads "Unknown".
  j["model"] = _status_model_name(s);
  j["update_required"] = s.update_required();
  return j;
}

// No field here is optional, so nothing in this form passes through optional_json. "ram_total" and
// "ezsp_connected" are also keys of the status form, so merging the two objects would let one
// overwrite the other.
Json ProtocolBridge::_telemetry_to_dict(const qiro::models::BridgeTelemetry& t) {
  Json j = Json::object();
  j["uptime_sec"] = t.uptime_sec;
  j["heap_free"] = t.heap_free;
  j["heap_min_free"] = t.heap_min_free;
  j["heap_total"] = t.heap_total;
  j["stack_bridge_min"] = t.stack_bridge_min;
  j["stack_worker_min"] = t.stack_worker_min;
  j["rx_packets"] = t.rx_packets;
  j["tx_packets"] = t.tx_packets;
  j["rx_bytes"] = t.rx_bytes;
  j["err_packets"] = t.err_packets;
  j["connected_peers"] = t.connected_peers;
  j["cpu_total_pct"] = t.cpu_total_pct;
  j["cpu_bridge_pct"] = t.cpu_bridge_pct;
  j["cpu_worker_pct"] = t.cpu_worker_pct;
  j["cpu_zigbee_pct"] = t.cpu_zigbee_pct;
  j["cpu_idle_pct"] = t.cpu_idle_pct;
  j["ram_total"] = t.ram_total;
  j["ezsp_uptime_sec"] = t.ezsp_uptime_sec;
  j["bridge_uptime_sec"] = t.bridge_uptime_sec;
  j["ezsp_connected"] = t.ezsp_connected;
  j["rx_mac_drops"] = t.rx_mac_drops;
  j["buf_alloc_drops"] = t.buf_alloc_drops;
  j["tcp_tx_drops"] = t.tcp_tx_drops;
  j["link_status_rx_count"] = t.link_status_rx_count;
  j["peer_neighbor_age"] = t.peer_neighbor_age;
  j["peer_in_cost"] = t.peer_in_cost;
  j["peer_out_cost"] = t.peer_out_cost;
  j["peer_lqi"] = t.peer_lqi;
  j["peer_last_rx_age_sec"] = t.peer_last_rx_age_sec;
  j["w5500_interrupt_count"] = t.w5500_interrupt_count;
  j["mcu_temperature_c"] = t.mcu_temperature_c;

  j["total_drops"] = t.total_drops();
  j["is_peer_in_neighbors"] = t.is_peer_in_neighbors();
  // The "_percent" keys come from methods and stand beside the stored "_pct" fields; the two
  // spellings are distinct keys and must both stay.
  j["cpu_total_percent"] = t.cpu_total_percent();
  j["cpu_bridge_percent"] = t.cpu_bridge_percent();
  j["cpu_worker_percent"] = t.cpu_worker_percent();
  j["cpu_zigbee_percent"] = t.cpu_zigbee_percent();
  j["cpu_idle_percent"] = t.cpu_idle_percent();
  j["heap_used"] = t.heap_used();
  j["ram_in_use"] = t.ram_in_use();
  j["ram_in_use_percent"] = t.ram_in_use_percent();
  return j;
}

// Needs no bridge instance, which lets the free function below call it directly. Addresses that
// are not set appear as null instead of being left out.
Json ProtocolBridge::_nvm_config_to_dict(const qiro::models::BridgeNvmConfig& c) {
  Json j = Json::object();
  j["version"] = c.version;
  j["mode"] = c.mode;
  j["target_ip"] = optional_json(c.target_ip);
  j["target_port"] = c.target_port;
  j["tx_power_dbm"] = c.tx_power_dbm;
  j["auto_discover"] = c.auto_discover;
  j["role"] = c.role;
  j["ip_mode"] = c.ip_mode;
  j["static_ip"] = optional_json(c.static_ip);
  j["static_netmask"] = optional_json(c.static_netmask);
  j["static_gateway"] = optional_json(c.static_gateway);
  j["static_dns"] = optional_json(c.static_dns);
  j["tls_enabled"] = c.tls_enabled;
  j["auth_enabled"] = c.auth_enabled;
  j["rawmac_enabled"] = c.rawmac_enabled;
  j["hostname"] = c.hostname;

  // The derived keys are spelled as in the status form, though the raw ones differ: "mode" and
  // "role" here, "bridge_mode" and "active_role" there.
  j["role_name"] = c.role_name();
  j["bridge_mode_name"] = c.bridge_mode_name();
  j["ip_mode_name"] = c.ip_mode_name();
  return j;
}

// Gives code outside the class the same form by forwarding to the member, so the key list is kept
// in one place.
Json nvm_config_to_dict(const qiro::models::BridgeNvmConfig& cfg) {
  return ProtocolBridge::_nvm_config_to_dict(cfg);
}

// The form of a unit found by discovery. "ip" may be null, whereas "from_ip" is written directly
// and is a separate key, so one does not stand in for the other.
Json ProtocolBridge::_discovered_bridge_to_dict(const qiro::models::DiscoveredBridge& d) {
  Json j = Json::object();
  j["magic"] = d.magic;
  j["device_type"] = d.device_type;
  j["mac"] = d.mac;
  j["ip"] = optional_json(d.ip);
  j["backbone_port"] = d.backbone_port;
  j["config_port"] = d.config_port;
  j["connected_peers"] = d.connected_peers;
  j["max_peers"] = d.max_peers;
  j["fw_version"] = d.fw_version;
  j["bridge_mode"] = d.bridge_mode;
  j["role"] = d.role;
  j["ota_device_id"] = d.ota_device_id;
  j["proto_version"] = d.proto_version;
  j["eui64"] = d.eui64;
  j["ezsp_version"] = d.ezsp_version;
  j["ip_mode"] = d.ip_mode;
  j["tls_enabled"] = d.tls_enabled;
  j["auth_required"] = d.auth_required;
  j["rawmac_enabled"] = d.rawmac_enabled;
  j["hostname"] = d.hostname;
  j["from_ip"] = d.from_ip;

  // Taken from the record's own method; the lookup with the board name fallback accepts only a
  // BridgeStatus.
  j["model"] = d.model();
  j["is_pro"] = d.is_pro();
  j["is_recovery"] = d.is_recovery();
  j["role_name"] = d.role_name();
  j["bridge_mode_name"] = d.bridge_mode_name();
  j["ip_mode_name"] = d.ip_mode_name();
  j["proto_version_str"] = d.proto_version_str();
  j["update_required"] = d.update_required();
  return j;
}

}  // namespace qiro::app
