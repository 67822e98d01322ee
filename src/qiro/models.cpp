#include "qiro/models.hpp"

#include <cstdio>

#include "qiro/exceptions.hpp"
#include "qiro/hex.hpp"
#include "qiro/ipv4.hpp"
#include "qiro/proto_decode.hpp"

namespace qiro::models {
namespace {

// Lets a reader of the record tell a real 0 from a number that has no meaning in the current
// state.
std::optional<std::uint32_t> present_if(bool condition, std::uint32_t value) {
  if (!condition) return std::nullopt;
  return value;
}

// The schema's name of a ZigbeeRole value without "ROLE_", or UNKNOWN(n).
std::string zigbee_role_name(int role) {
  const auto* value = qiro::ZigbeeRole_descriptor()->FindValueByNumber(role);
  if (value == nullptr) return "UNKNOWN(" + std::to_string(role) + ")";
  std::string name(value->name());
  constexpr std::string_view kPrefix = "ROLE_";
  // A match at position 0 is required, so the prefix is cut only from the front: ROLE_ROUTER
  // becomes ROUTER, and a name without the prefix stays whole.
  if (name.rfind(kPrefix, 0) == 0) name.erase(0, kPrefix.size());
  return name;
}

// A two-way choice: any number other than MODE_CLIENT reads as MASTER, even one the schema does
// not define.
std::string bridge_mode_text(int mode) {
  return mode == qiro::MODE_CLIENT ? "REMOTE" : "MASTER";
}
// Here too the second name is the fallback, so an undefined number reads as DHCP.
std::string ip_mode_text(int mode) {
  return mode == qiro::IP_MODE_STATIC ? "STATIC" : "DHCP";
}

// 4 wire bytes of an address text; 4 zero bytes for absent, empty or unconvertible text.
Bytes address_bytes_or_zero(const std::optional<std::string>& text) {
  // Missing text and text that parse_ipv4 rejects end in the same zero result, so a caller that
  // must tell them apart has to test the text first.
  if (text && !text->empty()) {
    if (const auto address = parse_ipv4(*text)) {
      return Bytes(reinterpret_cast<const char*>(address->data()), address->size());
    }
  }
  return Bytes(4, '\0');
}

// An empty string counts as unset, just like an absent one.
bool has_text(const std::optional<std::string>& text) {
  return text && !text->empty();
}

// Dividing by a floating-point 10 keeps the fraction: 123 gives 12.3, where integer division would
// give 12.
double tenths(std::uint32_t value) {
  return static_cast<double>(value) / 10.0;
}

}  // namespace

std::string _format_hex(std::string_view raw) {
  return to_hex(raw, ":");
}

std::string _format_hex_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII letters change. The range test does not depend on the locale, and digits,
    // separators and the bytes of UTF-8 sequences pass through untouched.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::optional<std::string> _format_ipv4(std::string_view raw) {
  // The explicit length 4 matters: a view built from the literal alone would stop at the first
  // zero byte and be empty, so an all-zero address would no longer be recognised.
  if (raw.size() != 4 || raw == std::string_view("\0\0\0\0", 4)) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    // The unsigned cast keeps the byte 0xC0 at 192; as a signed char it would print as -64.
    out += std::to_string(static_cast<unsigned char>(raw[i]));
  }
  return out;
}

std::optional<std::string> _format_ipv4_text(std::optional<std::string> text) {
  // This is not a validity check: any text other than these unset forms is returned as it came.
  if (!text || text->empty() || *text == "0.0.0.0") return std::nullopt;
  return text;
}

// ---- TunnelClient ----------------------------------------------------------------------

TunnelClient TunnelClient::from_proto(const qiro::TunnelClientStatus& msg) {
  // The peer's node id and receive age are dropped for a slot that is not attached, even if the
  // message carries numbers there. The peer channel does not depend on the state: it is absent
  // exactly when it is 0.
  const bool is_attached = msg.state() == qiro::TUNNEL_CLIENT_ATTACHED;
  return TunnelClient{
      .slot = msg.slot(),
      .state = msg.state(),
      .peer_node_id = present_if(is_attached, msg.peer_node_id()),
      .peer_channel = present_if(msg.peer_channel() != 0, msg.peer_channel()),
      .peer_ip = _format_ipv4(msg.peer_ip()),
      .uptime_sec = msg.uptime_sec(),
      .rx_age_ms = present_if(is_attached, msg.rx_age_ms()),
  };
}

std::string TunnelClient::state_name() const {
  // A state missing from the table still gives text with its number in it, so displaying a record
  // does not fail on an unexpected value.
  if (auto name = TUNNEL_CLIENT_STATE_NAMES.find(state)) return *name;
  return "UNKNOWN(" + std::to_string(state) + ")";
}

bool TunnelClient::attached() const {
  return state == qiro::TUNNEL_CLIENT_ATTACHED;
}

// ---- BridgeStatus ----------------------------------------------------------------------

BridgeStatus BridgeStatus::from_proto(const qiro::StatusResponse& msg) {
  std::vector<TunnelClient> clients;
  clients.reserve(static_cast<std::size_t>(msg.clients_size()));
  for (const auto& slot : msg.clients()) clients.push_back(TunnelClient::from_proto(slot));
  // Netmask, gateway and DNS come from a submessage that may be unset, and then all three are
  // absent. The address itself is a field of the outer message and does not depend on this flag.
  const bool has_ipv4 = msg.has_ipv4();
  return BridgeStatus{
      .joined = msg.joined(),
      .channel = msg.channel(),
      .pan_id = msg.pan_id(),
      .target_configured = msg.target_configured(),
      .peer_in_neighbor_table = msg.peer_in_neighbor_table(),
      .bridge_mode = msg.bridge_mode(),
      .active_role = msg.active_role(),
      .ezsp_connected = msg.ezsp_connected(),
      .network_state = msg.network_state(),
      .ota_device_id = msg.ota_device_id(),
      .boot_reason = msg.boot_reason(),
      .tx_power_dbm = msg.tx_power_dbm(),
      .node_id = msg.node_id(),
      .ethernet_mac = _format_hex(msg.ethernet_mac()),
      .ip_address = _format_ipv4(msg.ip_address()),
      .firmware_version = msg.firmware_version(),
      .eui64 = _format_hex(msg.eui64()),
      .proto_version = msg.proto_version(),
      .ezsp_version = msg.ezsp_version(),
      .ram_total = msg.ram_total(),
      .flash_total = msg.flash_total(),
      .netmask = has_ipv4 ? _format_ipv4(msg.ipv4().netmask()) : std::nullopt,
      .gateway = has_ipv4 ? _format_ipv4(msg.ipv4().gateway()) : std::nullopt,
      .dns = has_ipv4 ? _format_ipv4(msg.ipv4().dns()) : std::nullopt,
      .ip_mode = msg.ip_mode(),
      .tls_enabled = msg.tls_enabled(),
      .auth_required = msg.auth_required(),
      .rawmac_enabled = msg.rawmac_enabled(),
      .status_code = msg.status_code(),
      .board_name = msg.board_name(),
      .pcb_revision = msg.pcb_revision(),
      .hostname = msg.hostname(),
      .factory_certified = msg.factory_certified(),
      .mfg_rssi_offset = msg.mfg_rssi_offset(),
      .peer_ip = _format_ipv4(msg.peer_ip()),
      .clients = std::move(clients),
      .tclk_state = msg.tclk_state(),
      .raw_ethernet_mac = msg.ethernet_mac(),
      .raw_ip_address = msg.ip_address(),
      .raw_eui64 = msg.eui64(),
  };
}

BridgeStatus BridgeStatus::from_payload(std::string_view payload) {
  // Decoding comes first, so a payload that cannot be parsed throws before a record exists.
  return from_proto(parse_message<qiro::StatusResponse>(payload));
}

std::string BridgeStatus::role_name() const {
  return zigbee_role_name(active_role);
}
std::string BridgeStatus::bridge_mode_name() const {
  return bridge_mode_text(bridge_mode);
}
std::string BridgeStatus::ip_mode_name() const {
  return ip_mode_text(ip_mode);
}

std::string BridgeStatus::network_state_name() const {
  // A Zigbee coordinator forms its network instead of joining one, so the joined state is worded
  // differently for it. This test must come before the table look-up, which knows nothing of the
  // role.
  if (active_role == qiro::ROLE_COORDINATOR && network_state == qiro::NET_STATE_JOINED) {
    return "FORMED";
  }
  if (auto name = NETWORK_STATE_NAMES.find(network_state)) return *name;
  return "UNKNOWN(" + std::to_string(network_state) + ")";
}

std::string BridgeStatus::tclk_state_name() const {
  if (auto name = TCLK_STATE_NAMES.find(tclk_state)) return *name;
  // This fallback is in lower case, unlike the one for the network state, which matters to code
  // that compares the text.
  return "unknown(" + std::to_string(tclk_state) + ")";
}

std::string BridgeStatus::boot_reason_name() const {
  if (const auto it = BOOT_REASON_NAMES.find(boot_reason); it != BOOT_REASON_NAMES.end()) {
    return it->second;
  }
  // Negative values come from a corrupted or hostile message; show their 32-bit pattern.
  char hex[16];
  // The width pads short values to two digits, so an unlisted 10 gives UNKNOWN(0x0A), while -1
  // gives all eight digits, FFFFFFFF. The buffer has room for those and the terminator.
  std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(boot_reason));
  return std::string("UNKNOWN(0x") + hex + ")";
}

bool BridgeStatus::is_ota_boot() const {
  return boot_reason == qiro::BOOT_REASON_OTA_INSTALLED;
}

bool BridgeStatus::is_recovery() const {
  // One sign is enough: a unit counts as being in recovery even when the other two values look
  // normal.
  return active_role == qiro::ROLE_RECOVERY || network_state == qiro::NET_STATE_RECOVERY ||
         boot_reason == qiro::BOOT_REASON_RECOVERY_FALLBACK;
}

bool BridgeStatus::has_nvm3() const {
  // Derived, not reported by the unit: a change to is_recovery changes this answer as well.
  return !is_recovery();
}

std::string BridgeStatus::proto_version_str() const {
  return format_proto_version(proto_version);
}

std::string BridgeStatus::pcb_revision_str() const {
  // The revision is packed into 16 bits: the high byte is the first part, and the two halves of
  // the low byte are the second and third. 0x0123 gives "1.2.3" and 0x0A1F gives "10.1.15". Higher
  // bits are ignored.
  return std::to_string((pcb_revision >> 8) & 0xFF) + "." +
         std::to_string((pcb_revision >> 4) & 0x0F) + "." + std::to_string(pcb_revision & 0x0F);
}

bool BridgeStatus::update_required() const {
  // Judged from the version text alone, through the same function that DiscoveredBridge uses.
  return firmware_update_required(firmware_version);
}

// ---- BridgeTelemetry -------------------------------------------------------------------

BridgeTelemetry BridgeTelemetry::from_proto(const qiro::TelemetryResponse& msg) {
  // Values are copied unscaled. The CPU fields in particular stay in tenths, and only the
  // cpu_*_percent methods convert them, so the two must not be mixed in a calculation.
  return BridgeTelemetry{
      .uptime_sec = msg.uptime_sec(),
      .heap_free = msg.heap_free(),
      .heap_min_free = msg.heap_min_free(),
      .heap_total = msg.heap_total(),
      .stack_bridge_min = msg.stack_bridge_min(),
      .stack_worker_min = msg.stack_worker_min(),
      .rx_packets = msg.rx_packets(),
      .tx_packets = msg.tx_packets(),
      .rx_bytes = msg.rx_bytes(),
      .err_packets = msg.err_packets(),
      .connected_peers = msg.connected_peers(),
      .cpu_total_pct = msg.cpu_total_pct(),
      .cpu_bridge_pct = msg.cpu_bridge_pct(),
      .cpu_worker_pct = msg.cpu_worker_pct(),
      .cpu_zigbee_pct = msg.cpu_zigbee_pct(),
      .cpu_idle_pct = msg.cpu_idle_pct(),
      .ram_total = msg.ram_total(),
      .ezsp_uptime_sec = msg.ezsp_uptime_sec(),
      .bridge_uptime_sec = msg.bridge_uptime_sec(),
      .ezsp_connected = msg.ezsp_connected(),
      .rx_mac_drops = msg.rx_mac_drops(),
      .buf_alloc_drops = msg.buf_alloc_drops(),
      .tcp_tx_drops = msg.tcp_tx_drops(),
      .link_status_rx_count = msg.link_status_rx_count(),
      .peer_neighbor_age = msg.peer_neighbor_age(),
      .peer_in_cost = msg.peer_in_cost(),
      .peer_out_cost = msg.peer_out_cost(),
      .peer_lqi = msg.peer_lqi(),
      .peer_last_rx_age_sec = msg.peer_last_rx_age_sec(),
      .w5500_interrupt_count = msg.w5500_interrupt_count(),
      .mcu_temperature_c = msg.mcu_temperature_c(),
  };
}

BridgeTelemetry BridgeTelemetry::from_payload(std::string_view payload) {
  return from_proto(parse_message<qiro::TelemetryResponse>(payload));
}

std::uint64_t BridgeTelemetry::total_drops() const {
  // Widening the first operand makes both additions run in 64 bits. In 32 bits, 4294967295 plus 1
  // would wrap to 0.
  return std::uint64_t{rx_mac_drops} + buf_alloc_drops + tcp_tx_drops;
}

bool BridgeTelemetry::is_peer_in_neighbors() const {
  // The limit is inclusive: ages 0 to 3 count as present, 4 and above do not.
  return peer_neighbor_age <= 3;
}
double BridgeTelemetry::cpu_total_percent() const {
  return tenths(cpu_total_pct);
}
double BridgeTelemetry::cpu_bridge_percent() const {
  return tenths(cpu_bridge_pct);
}
double BridgeTelemetry::cpu_worker_percent() const {
  return tenths(cpu_worker_pct);
}
double BridgeTelemetry::cpu_zigbee_percent() const {
  return tenths(cpu_zigbee_pct);
}
double BridgeTelemetry::cpu_idle_percent() const {
  return tenths(cpu_idle_pct);
}

std::uint32_t BridgeTelemetry::heap_used() const {
  // The two figures are unsigned, so a free value above the total would wrap to a huge number;
  // that case gives 0 instead.
  return heap_total > heap_free ? heap_total - heap_free : 0;
}

std::uint32_t BridgeTelemetry::ram_in_use() const {
  // Measured against the whole RAM, so memory outside the heap counts as used. With ram_total 500,
  // heap_total 300 and heap_free 100 this gives 400, while heap_used gives 200.
  return ram_total > heap_free ? ram_total - heap_free : 0;
}

double BridgeTelemetry::ram_in_use_percent() const {
  // Without this, a record with no RAM size would divide 0 by 0 and return NaN.
  if (ram_total == 0) return 0.0;
  return static_cast<double>(ram_in_use()) / static_cast<double>(ram_total) * 100.0;
}

// ---- BridgeNvmConfig -------------------------------------------------------------------

BridgeNvmConfig BridgeNvmConfig::from_proto(const qiro::BridgeNvmConfig& msg) {
  const bool has_static = msg.has_static_ipv4();
  // Protobuf returns a default instance for an unset submessage, so binding this reference is
  // valid even when has_static is false.
  const auto& s = msg.static_ipv4();
  return BridgeNvmConfig{
      .version = msg.version(),
      .mode = msg.mode(),
      .target_ip = _format_ipv4(msg.target_ip()),
      .target_port = msg.target_port(),
      .tx_power_dbm = msg.tx_power_dbm(),
      .auto_discover = msg.auto_discover(),
      .role = msg.role(),
      .ip_mode = msg.ip_mode(),
      .static_ip = has_static ? _format_ipv4(s.ip()) : std::nullopt,
      .static_netmask = has_static ? _format_ipv4(s.netmask()) : std::nullopt,
      .static_gateway = has_static ? _format_ipv4(s.gateway()) : std::nullopt,
      .static_dns = has_static ? _format_ipv4(s.dns()) : std::nullopt,
      .tls_enabled = msg.tls_enabled(),
      .auth_enabled = msg.auth_enabled(),
      .rawmac_enabled = msg.rawmac_enabled(),
      .hostname = msg.hostname(),
      .raw_target_ip = msg.target_ip(),
  };
}

BridgeNvmConfig BridgeNvmConfig::from_payload(std::string_view payload) {
  return from_proto(parse_message<qiro::BridgeNvmConfig>(payload));
}

qiro::BridgeNvmConfig BridgeNvmConfig::to_proto() const {
  Bytes target(4, '\0');
  // Text takes precedence, and text that does not convert sends zero bytes without falling back to
  // the raw value. The raw bytes are used only when there is no text, and only if there are
  // exactly four of them, so clearing the target means clearing both fields.
  if (has_text(target_ip)) {
    target = address_bytes_or_zero(target_ip);
  } else if (raw_target_ip.size() == 4) {
    target = raw_target_ip;
  }

  qiro::BridgeNvmConfig msg;
  msg.set_version(version);
  // The record holds enum values as plain int, which the typed setters do not accept without a
  // cast.
  msg.set_mode(static_cast<qiro::BridgeMode>(mode));
  msg.set_target_ip(target);
  msg.set_target_port(target_port);
  msg.set_tx_power_dbm(tx_power_dbm);
  msg.set_auto_discover(auto_discover);
  msg.set_role(static_cast<qiro::ZigbeeRole>(role));
  msg.set_ip_mode(static_cast<qiro::IpAssignmentMode>(ip_mode));
  msg.set_tls_enabled(tls_enabled);
  msg.set_auth_enabled(auth_enabled);
  msg.set_rawmac_enabled(rawmac_enabled);
  msg.set_hostname(hostname);

  // Calling mutable_static_ipv4 marks the submessage as present, so it is reached only in static
  // mode or when at least one static address has text. A DHCP record without any leaves it unset.
  if (ip_mode == qiro::IP_MODE_STATIC || has_text(static_ip) || has_text(static_netmask) ||
      has_text(static_gateway) || has_text(static_dns)) {
    auto* s = msg.mutable_static_ipv4();
    // An absent address is written as four zero bytes, which from_proto reads back as absent, so a
    // partly filled set survives the round trip.
    s->set_ip(address_bytes_or_zero(static_ip));
    s->set_netmask(address_bytes_or_zero(static_netmask));
    s->set_gateway(address_bytes_or_zero(static_gateway));
    s->set_dns(address_bytes_or_zero(static_dns));
  }
  return msg;
}

Bytes BridgeNvmConfig::to_payload() const {
  return to_proto().SerializeAsString();
}

std::string BridgeNvmConfig::role_name() const {
  return zigbee_role_name(role);
}
std::string BridgeNvmConfig::bridge_mode_name() const {
  return bridge_mode_text(mode);
}
std::string BridgeNvmConfig::ip_mode_name() const {
  return ip_mode_text(ip_mode);
}

// ---- DiscoveredBridge ------------------------------------------------------------------

DiscoveredBridge DiscoveredBridge::from_proto(const qiro::DiscoveryAnnounceResponse& msg,
                                              std::string_view from_ip) {
  // Checked before any other field is used, so a message with the wrong magic never becomes a
  // record.
  if (msg.magic() != DISC_MAGIC) {
    char text[64];
    // The finished text has 35 characters, well within the buffer.
    std::snprintf(text, sizeof text, "Invalid discovery magic: 0x%08x",
                  static_cast<unsigned>(msg.magic()));
    throw InvalidValueError(text);
  }
  auto ip = _format_ipv4(msg.ip());
  // The announced address wins. The sender's address steps in when the announced one is all zero
  // or not four bytes long, and is taken as given, without a format check. If both are missing, ip
  // stays absent. The record also keeps both inputs, in raw_ip and from_ip.
  if (!ip && !from_ip.empty()) ip = std::string(from_ip);
  return DiscoveredBridge{
      .magic = msg.magic(),
      .device_type = msg.device_type(),
      .mac = _format_hex(msg.mac()),
      .ip = std::move(ip),
      .backbone_port = msg.backbone_port(),
      .config_port = msg.config_port(),
      .connected_peers = msg.connected_peers(),
      .max_peers = msg.max_peers(),
      .fw_version = msg.fw_version(),
      .bridge_mode = msg.bridge_mode(),
      .role = msg.role(),
      .ota_device_id = msg.ota_device_id(),
      .proto_version = msg.proto_version(),
      .eui64 = _format_hex(msg.eui64()),
      .ezsp_version = msg.ezsp_version(),
      .ip_mode = msg.ip_mode(),
      .tls_enabled = msg.tls_enabled(),
      .auth_required = msg.auth_required(),
      .rawmac_enabled = msg.rawmac_enabled(),
      .hostname = msg.hostname(),
      .from_ip = std::string(from_ip),
      .raw_mac = msg.mac(),
      .raw_ip = msg.ip(),
      .raw_eui64 = msg.eui64(),
  };
}

DiscoveredBridge DiscoveredBridge::from_payload(std::string_view payload,
                                                std::string_view from_ip) {
  // Protobuf bytes do not name their message type, so a different message may still decode here;
  // the magic check in from_proto is the second barrier.
  return from_proto(parse_message<qiro::DiscoveryAnnounceResponse>(payload), from_ip);
}

std::string DiscoveredBridge::model() const {
  // Using find leaves an unlisted type to the fallback text, where at would throw.
  if (const auto it = DEVICE_MODELS.find(device_type); it != DEVICE_MODELS.end()) {
    return it->second;
  }
  return "Unknown (" + std::to_string(device_type) + ")";
}

bool DiscoveredBridge::is_pro() const {
  // This set is separate from DEVICE_MODELS, so a type can have a model name without being listed
  // here.
  return PRO_DEVICE_TYPES.contains(device_type);
}
bool DiscoveredBridge::is_recovery() const {
  // Goes by the role alone, unlike BridgeStatus::is_recovery, because an announcement record holds
  // no network state or boot reason.
  return role == qiro::ROLE_RECOVERY;
}
std::string DiscoveredBridge::role_name() const {
  return zigbee_role_name(role);
}
std::string DiscoveredBridge::bridge_mode_name() const {
  return bridge_mode_text(bridge_mode);
}
std::string DiscoveredBridge::ip_mode_name() const {
  return ip_mode_text(ip_mode);
}

std::string DiscoveredBridge::proto_version_str() const {
  return format_proto_version(proto_version);
}

bool DiscoveredBridge::update_required() const {
  return firmware_update_required(fw_version);
}

}  // namespace qiro::models
