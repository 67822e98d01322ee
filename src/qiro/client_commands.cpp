// The management commands of BridgeClient: queries, acknowledged configuration and action
// commands, the tunnel-peer actions and the diagnostics.
#include <string>
#include <utility>

#include "qiro/client.hpp"
#include "qiro/ipv4.hpp"
#include "qiro/proto_decode.hpp"
#include "qiro/utf8.hpp"

namespace qiro {
namespace {

// Takes the protobuf base class, so one helper serves the different request types below.
// SerializeToString replaces what the string holds, and a message with nothing to encode gives an
// empty payload, which is still sent as a frame.
Bytes serialise(const google::protobuf::MessageLite& msg) {
  Bytes out;
  msg.SerializeToString(&out);
  return out;
}

// An absent address becomes four zero bytes, so the field has the same width whether or not the
// caller gave one. Text that is present goes through ipv4_to_bytes, whose InvalidValueError
// set_network_config catches and rewords.
Bytes address_bytes(const std::optional<std::string>& text) {
  return text ? ipv4_to_bytes(*text) : Bytes(4, '\0');
}

// An empty target_ip leaves the field unset, which is how the unit's own actions are sent;
// peer_action passes the peer's four bytes instead. The action number is cast without a range
// check.
Bytes action_payload(int action, const Bytes& target_ip = {}) {
  NetworkActionRequest req;
  req.set_action(static_cast<NetworkAction>(action));
  if (!target_ip.empty()) req.set_target_ip(target_ip);
  return serialise(req);
}

}  // namespace

// The reply type is shared with the acknowledged commands, and send_cmd keeps them apart by
// request order. If a steer gave up after 3 s and its reply comes 1 s later, that reply is matched
// to the steer's owed entry and dropped, so it is not decoded here as a status.
std::optional<models::BridgeStatus> BridgeClient::get_status() {
  auto payload = send_cmd(PKT_TYPE_STATUS_REQ, {}, PKT_TYPE_STATUS_RESP, timeout);
  if (!payload) return std::nullopt;
  return models::BridgeStatus::from_payload(*payload);
}

// Nothing returned does not prove that the watermarks were left alone: the request may have
// reached the unit and only its reply been late or lost.
std::optional<models::BridgeTelemetry> BridgeClient::get_telemetry(bool reset_watermarks) {
  TelemetryRequest req;
  req.set_reset_watermarks(reset_watermarks);
  auto payload = send_cmd(PKT_TYPE_TELEMETRY_REQ, serialise(req), PKT_TYPE_TELEMETRY_RESP, timeout);
  if (!payload) return std::nullopt;
  return models::BridgeTelemetry::from_payload(*payload);
}

std::optional<models::BridgeNvmConfig> BridgeClient::get_config() {
  auto payload = send_cmd(PKT_TYPE_GET_CONFIG, {}, PKT_TYPE_CONFIG_RESP, timeout);
  if (!payload) return std::nullopt;
  return models::BridgeNvmConfig::from_payload(*payload);
}

// A timeout, a failed send and a retired client all come back from send_cmd as nothing, so they
// share no_answer_text, and the command may still have been carried out. Errors from reconnecting
// pass through unchanged. Without check_status a reply of the right type is enough, and its
// payload is not even parsed.
void BridgeClient::acknowledged(unsigned pkt_type, const std::string& payload, double wait,
                                const std::string& no_answer_text, bool check_status,
                                const std::string& rejected_prefix) {
  auto reply = send_cmd(pkt_type, payload, PKT_TYPE_STATUS_RESP, wait);
  if (!reply) throw QiroError(no_answer_text);
  if (!check_status) return;
  auto status = parse_message<StatusResponse>(*reply);
  if (status.status_code() != STATUS_OK) {
    // With the prefix "Restart rejected" and a status code of 2, the text reads "Restart rejected
    // (status 2)".
    throw QiroError(rejected_prefix + " (status " +
                    std::to_string(static_cast<int>(status.status_code())) + ")");
  }
}

bool BridgeClient::configure_target(int mode, std::optional<std::string> target_ip,
                                    std::uint32_t target_port, std::uint32_t peer_node_id) {
  // Stays at four zero bytes when no target address is given.
  Bytes ip(4, '\0');
  if (target_ip) {
    // Tested before the request is built, so a bad address throws with the offending text and
    // nothing is sent.
    if (!parse_ipv4(*target_ip)) throw InvalidValueError("Invalid IPv4 address: " + *target_ip);
    ip = ipv4_to_bytes(*target_ip);
  }
  ConfigTargetRequest req;
  req.set_mode(static_cast<BridgeMode>(mode));
  req.set_target_ip(ip);
  req.set_target_port(target_port);
  req.set_peer_node_id(peer_node_id);
  acknowledged(PKT_TYPE_CONFIG_TARGET, serialise(req), COMMAND_ACK_TIMEOUT,
               "Device did not acknowledge config command", false);
  return true;
}

bool BridgeClient::set_config(int mode, std::optional<std::string> target_ip,
                              std::uint32_t target_port, std::uint32_t peer_node_id,
                              bool auto_discover) {
  // The other arguments are ignored on this path, so even a malformed target_ip raises no error
  // here.
  if (auto_discover) return reset_target();
  return configure_target(mode, std::move(target_ip), target_port, peer_node_id);
}

// True means that the unit replied, not that it accepted the role, because the status code in the
// reply is not examined.
bool BridgeClient::set_role(int role) {
  SetRoleRequest req;
  req.set_role(static_cast<ZigbeeRole>(role));
  acknowledged(PKT_TYPE_SET_ROLE, serialise(req), COMMAND_ACK_TIMEOUT,
               "Device did not acknowledge set_role command", false);
  return true;
}

bool BridgeClient::set_tx_power(std::int32_t power_dbm) {
  // Both ends are allowed: -30 and 30 are sent, while 31 throws before any traffic.
  if (power_dbm < -30 || power_dbm > 30) {
    throw InvalidValueError("TX power must be between -30 and +30 dBm");
  }
  SetTxPowerRequest req;
  req.set_power_dbm(power_dbm);
  acknowledged(PKT_TYPE_SET_TX_POWER, serialise(req), COMMAND_ACK_TIMEOUT,
               "Device did not acknowledge set_tx_power command", false);
  return true;
}

bool BridgeClient::set_network_config(int ip_mode, std::optional<std::string> ip,
                                      std::optional<std::string> netmask,
                                      std::optional<std::string> gateway,
                                      std::optional<std::string> dns, bool tls_enabled,
                                      bool auth_enabled, bool rawmac_enabled,
                                      std::optional<std::string> hostname) {
  // Filled before the request so that a bad address in any of the four fields ends the call with
  // nothing sent. The new text keeps the original message but does not say which field was wrong.
  Ipv4NetworkConfig ipv4;
  try {
    ipv4.set_ip(address_bytes(ip));
    ipv4.set_netmask(address_bytes(netmask));
    ipv4.set_gateway(address_bytes(gateway));
    ipv4.set_dns(address_bytes(dns));
  } catch (const InvalidValueError& e) {
    throw InvalidValueError(std::string("Invalid IPv4 address format in network configuration: ") +
                            e.what());
  }
  SetNetworkConfigRequest req;
  req.set_ip_mode(static_cast<IpAssignmentMode>(ip_mode));
  *req.mutable_ipv4() = ipv4;
  req.set_tls_enabled(tls_enabled);
  req.set_auth_enabled(auth_enabled);
  req.set_rawmac_enabled(rawmac_enabled);
  // An absent hostname and an empty one look the same to the unit.
  req.set_hostname(hostname.value_or(std::string()));
  acknowledged(PKT_TYPE_SET_NET_CONFIG, serialise(req), COMMAND_ACK_TIMEOUT,
               "Device did not acknowledge set_network_config command", true,
               "Network configuration rejected");
  return true;
}

bool BridgeClient::set_hostname(const std::string& hostname) {
  // A length of 31 passes and 32 throws; an empty name passes this test too.
  if (utf8_length(hostname) >= 32) {
    throw InvalidValueError("Hostname must be less than 32 characters");
  }
  SetHostnameRequest req;
  req.set_hostname(hostname);
  acknowledged(PKT_TYPE_SET_HOSTNAME, serialise(req), COMMAND_ACK_TIMEOUT,
               "Device did not acknowledge set_hostname command", true, "Set hostname rejected");
  return true;
}

// Uses the same packet type and action as steer_peer; what differs is that no target address is
// set.
bool BridgeClient::network_steer() {
  acknowledged(PKT_TYPE_NETWORK_STEER, action_payload(ACTION_STEER), COMMAND_ACK_TIMEOUT,
               "Device did not acknowledge steer command", false);
  return true;
}

bool BridgeClient::network_leave() {
  acknowledged(PKT_TYPE_NETWORK_LEAVE, action_payload(ACTION_LEAVE), COMMAND_ACK_TIMEOUT,
               "Device did not acknowledge leave command", false);
  return true;
}

bool BridgeClient::reset_target() {
  acknowledged(PKT_TYPE_RESET_TARGET, action_payload(ACTION_RESET_TARGET), COMMAND_ACK_TIMEOUT,
               "Device did not acknowledge reset_target command", false);
  return true;
}

// The caller chooses the wait, 10 s by default instead of COMMAND_ACK_TIMEOUT. The parameter is
// called wait here because the name timeout would hide the client's own member.
bool BridgeClient::reset_nvram(double wait) {
  acknowledged(PKT_TYPE_RESET_NVRAM, action_payload(ACTION_RESET_NVRAM), wait,
               "Device did not acknowledge reset_nvram command", false);
  return true;
}

bool BridgeClient::restart(double wait) {
  acknowledged(PKT_TYPE_REBOOT, action_payload(ACTION_REBOOT), wait,
               "Device did not acknowledge restart command", true, "Restart rejected");
  return true;
}

// Makes two exchanges in turn: the status supplies the peer's address, then the action is sent
// with it. With the default client timeout, waiting for replies can take about 3 s plus 3 s.
std::string BridgeClient::peer_action(unsigned pkt_type, int action, const std::string& what) {
  auto status = get_status();
  if (!status) throw QiroError("Device did not report its status; " + what + " not sent");
  // Must come before the send: without an address the payload would equal that of the unit's own
  // action, so a factory reset meant for the peer would be addressed like reset_nvram.
  if (!status->peer_ip) {
    throw QiroError("No tunnel peer is connected, or the firmware is older than protocol 0.9.4; " +
                    what + " not sent");
  }
  const std::string peer = *status->peer_ip;
  // Calls send_cmd directly instead of acknowledged, so that the rejection text can name the peer.
  auto reply = send_cmd(pkt_type, action_payload(action, ipv4_to_bytes(peer)), PKT_TYPE_STATUS_RESP,
                        COMMAND_ACK_TIMEOUT);
  if (!reply) throw QiroError("Device did not acknowledge " + what);
  auto ack = parse_message<StatusResponse>(*reply);
  if (ack.status_code() != STATUS_OK) {
    throw QiroError(what + " for tunnel peer " + peer + " rejected (status " +
                    std::to_string(static_cast<int>(ack.status_code())) + ")");
  }
  return peer;
}

std::string BridgeClient::steer_peer() {
  return peer_action(PKT_TYPE_NETWORK_STEER, ACTION_STEER, "Steer");
}

std::string BridgeClient::reset_peer_nvram() {
  return peer_action(PKT_TYPE_RESET_NVRAM, ACTION_RESET_NVRAM, "Factory reset");
}

// An empty result means that the unit answered and listed no beacons; a missing answer throws
// instead.
std::vector<BeaconInfo> BridgeClient::scan_beacons(std::uint32_t channel_mask,
                                                   std::uint32_t duration_exponent,
                                                   std::uint32_t max_beacons,
                                                   std::uint32_t expected_pan_id, double wait) {
  RfScanRequest req;
  req.set_channel_mask(channel_mask);
  req.set_duration_exponent(duration_exponent);
  req.set_max_beacons(max_beacons);
  req.set_expected_pan_id(expected_pan_id);
  auto reply = send_cmd(PKT_TYPE_RF_SCAN_REQ, serialise(req), PKT_TYPE_RF_SCAN_RESP, wait);
  if (!reply) throw QiroError("Device did not respond to RF scan request");
  auto resp = parse_message<RfScanResponse>(*reply);
  // Copies the beacons out of the response, which is destroyed on return.
  return {resp.beacons().begin(), resp.beacons().end()};
}

GpioDiagResponse BridgeClient::diagnose_gpio(bool read_button, bool reset_button_latch,
                                             std::uint32_t set_led_mask, double wait) {
  GpioDiagRequest req;
  req.set_read_button(read_button);
  req.set_reset_button_latch(reset_button_latch);
  // The field itself is named set_led_mask, hence the doubled prefix of the generated setter.
  req.set_set_led_mask(set_led_mask);
  auto reply = send_cmd(PKT_TYPE_GPIO_DIAG_REQ, serialise(req), PKT_TYPE_GPIO_DIAG_RESP, wait);
  if (!reply) throw QiroError("Device did not respond to GPIO diagnostic request");
  return parse_message<GpioDiagResponse>(*reply);
}

}  // namespace qiro
