/*
 * Models one simulated unit: it keeps the stored settings, network state and firmware slot, and
 * turns a request frame into an Outcome holding a reply, a note, log lines, a reboot reason or an
 * order to drop the connection. handle() is the entry point; it records the time and local address
 * that ack() later needs, then answers queries itself and passes commands and firmware requests
 * on. No method sleeps or starts a timer: time arrives as an argument, and advance() finishes a
 * pending join when a later call finds it due. A restart is merely requested in the Outcome, and
 * boot() is the separate step that applies it.
 */
#include "unit_model.hpp"

#include <unistd.h>
#include <asio/ip/address_v4.hpp>

#include <algorithm>
#include <cstdio>

#include "qiro/constants.hpp"

namespace qiro::sim {
namespace {

constexpr std::uint32_t GBL_APPLICATION_TAG = 0xF40A0AF4;
// Besides being reported, this is the starting value of heap_min_free_. It lies above any
// free-heap figure telemetry() produces, so the first reading after a boot becomes the minimum.
constexpr std::uint32_t HEAP_TOTAL = 131072;
constexpr std::uint32_t RAM_TOTAL = 262144;
// Reported in the status only. The size limit for an upload is options_.ota_slot_size, which can
// be set independently.
constexpr std::uint32_t FLASH_TOTAL = 1536 * 1024;
constexpr std::size_t MAX_HOSTNAME_BYTES = 63;

// Reads four bytes, lowest first, so 34 12 00 00 gives 0x1234. The caller must make sure that at +
// 4 bytes exist. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended into
// the higher bits.
std::uint32_t le32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Also true for an empty string, so callers that need a real address check for a size of 4 as
// well.
bool all_zero(std::string_view b) {
  return std::all_of(b.begin(), b.end(), [](char c) { return c == 0; });
}

// The prefix is cut off by length without comparing it, so it must match how the enum's value
// names begin. A number the enum does not know comes back as decimal text, which keeps notes
// readable for odd values from the command line or the wire.
std::string enum_name(const google::protobuf::EnumDescriptor* d, int value,
                      const std::string& prefix) {
  if (const auto* v = d->FindValueByNumber(value)) return v->name().substr(prefix.size());
  return std::to_string(value);
}

// Searches the table backwards, from model to id, and takes the first match in the table's own
// order. A model without an entry gives 0.
std::uint32_t default_ota_device_id(int model) {
  for (const auto& [id, m] : OTA_DEVICE_ID_TO_DEVICE_MODEL) {
    if (m == model) return id;
  }
  return 0;
}

}  // namespace

// Text that does not parse gives four zero bytes instead of an error, so the result has a size of
// 4 in both cases.
Bytes ipv4_bytes(const std::string& text) {
  asio::error_code ec;
  const auto address = asio::ip::make_address_v4(text, ec);
  if (ec) return Bytes(4, '\0');
  const auto bytes = address.to_bytes();
  return Bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Input that is not four bytes long, such as a cleared target address, prints as 0.0.0.0. The
// buffer holds the longest result, 15 characters, plus the terminating zero.
std::string ipv4_text(std::string_view b) {
  if (b.size() != 4) return "0.0.0.0";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", static_cast<unsigned char>(b[0]),
                static_cast<unsigned char>(b[1]), static_cast<unsigned char>(b[2]),
                static_cast<unsigned char>(b[3]));
  return buf;
}

// Walks the image as a chain of blocks, each with a 4-byte tag, a 4-byte length and that many
// bytes of content, until it meets the application block. Returns nothing if the chain breaks off,
// the block is missing or the id is blank. handle_ota() compares the result with the board name.
std::optional<std::string> gbl_product_id(std::string_view image) {
  std::size_t pos = 0;
  // pos never passes the end of the image, because the header is known to fit here and the length
  // is checked below before it is added. The unsigned subtraction therefore cannot wrap.
  while (image.size() - pos >= 8) {
    const std::uint32_t tag = le32(image, pos);
    const std::uint32_t len = le32(image, pos + 4);
    pos += 8;
    // The id takes 16 bytes from offset 12 of the content, hence the minimum of 28. With this
    // block first in the image, pos is 8 and the id is read from bytes 20 to 35. It ends at the
    // first zero byte, if there is one, and is then trimmed of white space.
    if (tag == GBL_APPLICATION_TAG && len >= 28) {
      if (image.size() < pos + 28) return std::nullopt;
      std::string id(image.substr(pos + 12, 16));
      id = id.substr(0, id.find('\0'));
      const auto first = id.find_first_not_of(" \t\r\n");
      if (first == std::string::npos) return std::nullopt;
      return id.substr(first, id.find_last_not_of(" \t\r\n") - first + 1);
    }
    if (len > image.size() - pos) return std::nullopt;
    pos += len;
  }
  return std::nullopt;
}

// Builds the identity first, then the stored settings, then the network state. The order matters:
// factory_defaults() needs default_hostname_, which needs the MAC, and the node id depends on the
// role already stored. A MAC given in the options must have six bytes, since the code below reads
// up to mac_[5].
UnitModel::UnitModel(const SimOptions& options, Clock::time_point now)
    : options_(options), firmware_version_(options.firmware_version), recovery_(options.recovery) {
  if (options.mac) {
    mac_ = *options.mac;
  } else {
    // The low 24 bits of the process id fill the last three bytes, so simulators running side by
    // side on one host normally differ. Process id 4660 is 0x1234 and gives the ending 00 12 34,
    // hence the host name "qiro-001234". The leading 0x02 marks a locally administered unicast
    // address.
    const auto pid = static_cast<std::uint32_t>(getpid());
    mac_ = {'\x02',
            '\x51',
            '\x49',
            static_cast<char>(pid >> 16),
            static_cast<char>(pid >> 8),
            static_cast<char>(pid)};
  }
  // Puts FF FE between the two halves of the MAC to get eight bytes: 02 51 49 00 12 34 becomes 02
  // 51 49 FF FE 00 12 34. The first byte is taken over unchanged.
  eui64_ = mac_.substr(0, 3) + Bytes("\xFF\xFE", 2) + mac_.substr(3, 3);
  char tail[16];
  std::snprintf(tail, sizeof tail, "%02x%02x%02x", static_cast<unsigned char>(mac_[3]),
                static_cast<unsigned char>(mac_[4]), static_cast<unsigned char>(mac_[5]));
  default_hostname_ = std::string("qiro-") + tail;
  ota_device_id_ = options.ota_device_id.value_or(default_ota_device_id(options.model));
  // An explicit name wins over the table. If neither supplies one, board_name_ stays empty, and
  // the firmware check then accepts an image for any named product.
  if (options.board_name) {
    board_name_ = *options.board_name;
  } else if (auto it = OTA_DEVICE_ID_TO_MODEL.find(ota_device_id_);
             it != OTA_DEVICE_ID_TO_MODEL.end()) {
    board_name_ = it->second;
  }
  if (options.peer_ip) peer_ip_ = ipv4_bytes(*options.peer_ip);

  // The options are laid over the defaults rather than built into them. A later factory reset
  // therefore brings back the plain defaults and not the values from the command line.
  factory_defaults();
  nvm_.set_role(static_cast<ZigbeeRole>(options.role));
  nvm_.set_mode(static_cast<BridgeMode>(options.bridge_mode));
  if (options.master_ip) {
    nvm_.set_target_ip(ipv4_bytes(*options.master_ip));
    // A fixed master address and automatic discovery exclude each other here, as they do when
    // CONFIG_TARGET is handled.
    nvm_.set_auto_discover(false);
  }
  nvm_.set_tx_power_dbm(options.tx_power_dbm);
  if (options.hostname) nvm_.set_hostname(*options.hostname);

  if (options.joined) {
    network_state_ = NET_STATE_JOINED;
    channel_ = options.channel;
    pan_id_ = options.pan_id;
    node_id_ = nvm_.role() == ROLE_COORDINATOR ? 0x0000 : 0x1C3A;
  }
  // Moves the boot time into the past so that uptime starts at the chosen value: with start_uptime
  // 3600 the first report already shows an hour.
  boot_time_ = now - std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(options.start_uptime));
  heap_min_free_ = HEAP_TOTAL;
}

// Clear() also drops what is not set again below, such as the target address, the static IP
// settings and the TLS and authentication flags. The network state lives outside nvm_, so a caller
// that wants the unit off the network has to change that itself.
void UnitModel::factory_defaults() {
  nvm_.Clear();
  nvm_.set_version(1);
  nvm_.set_mode(MODE_SERVER);
  nvm_.set_target_port(DEFAULT_MGMT_PORT);
  nvm_.set_tx_power_dbm(10);
  nvm_.set_auto_discover(true);
  nvm_.set_role(ROLE_COORDINATOR);
  nvm_.set_ip_mode(IP_MODE_DHCP);
  nvm_.set_hostname(default_hostname_);
}

// Completes a join whose delay has run out. Callers run it before they read the network state;
// without that a unit would stay in the joining state however much time had passed. Clearing the
// deadline makes the change happen once.
void UnitModel::advance(Clock::time_point now) {
  if (join_done_at_ && now >= *join_done_at_) {
    join_done_at_.reset();
    network_state_ = NET_STATE_JOINED;
    channel_ = options_.channel;
    pan_id_ = options_.pan_id;
    // The role is read when the join completes, so a role set while joining is still respected.
    node_id_ = nvm_.role() == ROLE_COORDINATOR ? 0x0000 : 0x1C3A;
  }
}

bool UnitModel::in_recovery() const {
  return recovery_ != RecoveryVariant::NONE;
}

Bytes UnitModel::report_ip(const Bytes& local_ip) const {
  return options_.announce_ip ? ipv4_bytes(*options_.announce_ip) : local_ip;
}

std::string UnitModel::role_name(int role) const {
  return enum_name(ZigbeeRole_descriptor(), role, "ROLE_");
}

std::string UnitModel::network_state_name() const {
  return enum_name(NetworkState_descriptor(), network_state_, "NET_STATE_");
}

// Stored settings and a completed join survive a restart. A join still in progress is abandoned,
// and a partly uploaded image is discarded, so the sender has to begin again.
void UnitModel::boot(int boot_reason, Clock::time_point now) {
  // Must come before the check below, so that a join that was due before the restart counts as
  // completed instead of being cancelled.
  advance(now);
  if (network_state_ != NET_STATE_JOINED) {
    join_done_at_.reset();
    network_state_ = NET_STATE_NO_NETWORK;
  }
  // An installed update ends recovery whichever variant was chosen. Without ota_version the old
  // version number stays, as if the same firmware had been installed again.
  if (boot_reason == BOOT_REASON_OTA_INSTALLED) {
    if (options_.ota_version) firmware_version_ = *options_.ota_version;
    recovery_ = RecoveryVariant::NONE;
  }
  boot_reason_ = boot_reason;
  boot_time_ = now;
  heap_min_free_ = HEAP_TOTAL;
  ota_ = OtaSlot{};
}

// Builds a full snapshot of the state at `now`. ack() uses it too, so command replies carry the
// same fields as a status query. Channel and PAN id are 0 and the node id is 0xFFFE unless the
// unit is joined.
StatusResponse UnitModel::status(const Bytes& local_ip, Clock::time_point now) {
  advance(now);
  StatusResponse s;
  const bool joined = network_state_ == NET_STATE_JOINED;
  const Bytes ip = report_ip(local_ip);
  s.set_joined(joined);
  s.set_channel(joined ? channel_ : 0);
  s.set_pan_id(joined ? pan_id_ : 0);
  // Needs client mode as well as a non-zero four-byte address, so a unit in server mode reports
  // false even with an address stored.
  s.set_target_configured(nvm_.mode() == MODE_CLIENT && nvm_.target_ip().size() == 4 &&
                          !all_zero(nvm_.target_ip()));
  s.set_peer_in_neighbor_table(peer_ip_.has_value() && joined);
  s.set_bridge_mode(nvm_.mode());
  // Recovery shows in exactly one of three fields, depending on the variant: here, in
  // network_state or in boot_reason. The other two keep their normal values, so a client has to
  // look at all three.
  s.set_active_role(recovery_ == RecoveryVariant::ROLE ? ROLE_RECOVERY : nvm_.role());
  s.set_ezsp_connected(true);
  s.set_network_state(recovery_ == RecoveryVariant::STATE
                          ? NET_STATE_RECOVERY
                          : static_cast<NetworkState>(network_state_));
  s.set_ota_device_id(ota_device_id_);
  s.set_boot_reason(recovery_ == RecoveryVariant::BOOT ? BOOT_REASON_RECOVERY_FALLBACK
                                                       : static_cast<BootReason>(boot_reason_));
  s.set_tx_power_dbm(nvm_.tx_power_dbm());
  s.set_node_id(joined ? node_id_ : 0xFFFE);
  s.set_ethernet_mac(mac_);
  s.set_ip_address(ip);
  s.set_firmware_version(firmware_version_);
  s.set_eui64(eui64_);
  s.set_proto_version(options_.proto_version);
  s.set_ezsp_version(options_.ezsp_version);
  s.set_ram_total(RAM_TOTAL);
  s.set_flash_total(FLASH_TOTAL);
  auto* v4 = s.mutable_ipv4();
  v4->set_ip(ip);
  // Static mode takes mask, gateway and DNS from the stored settings, while the address itself
  // still comes from report_ip().
  if (nvm_.ip_mode() == IP_MODE_STATIC && nvm_.has_static_ipv4()) {
    v4->set_netmask(nvm_.static_ipv4().netmask());
    v4->set_gateway(nvm_.static_ipv4().gateway());
    v4->set_dns(nvm_.static_ipv4().dns());
  } else {
    // Lease of a /24 network whose router sits at .1.
    Bytes gw = ip.size() == 4 ? ip : Bytes(4, '\0');
    // The line above guarantees four bytes, so this index is valid. An address ending in 27 gets a
    // gateway ending in 1, which also serves as DNS server.
    gw[3] = 1;
    v4->set_netmask(Bytes("\xFF\xFF\xFF\x00", 4));
    v4->set_gateway(gw);
    v4->set_dns(gw);
  }
  s.set_ip_mode(nvm_.ip_mode());
  s.set_tls_enabled(nvm_.tls_enabled());
  s.set_auth_required(nvm_.auth_enabled());
  s.set_rawmac_enabled(nvm_.rawmac_enabled());
  s.set_status_code(STATUS_OK);
  s.set_board_name(board_name_);
  s.set_pcb_revision(options_.pcb_revision);
  s.set_hostname(nvm_.hostname());
  s.set_factory_certified(true);
  s.set_mfg_rssi_offset(-2);
  if (peer_ip_ && reports_peer()) {
    s.set_peer_ip(*peer_ip_);
    // The client list needs a newer protocol than the plain peer address does, so a unit set to a
    // version in between reports peer_ip without any client entry.
    if (options_.proto_version >= 0x000905) {
      auto* c = s.add_clients();
      c->set_slot(0);
      c->set_state(joined ? TUNNEL_CLIENT_ATTACHED : TUNNEL_CLIENT_CONNECTED);
      c->set_peer_node_id(0x4F21);
      c->set_peer_channel(joined ? channel_ : 0);
      c->set_peer_ip(*peer_ip_);
      c->set_uptime_sec(static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::seconds>(now - boot_time_).count()));
      c->set_rx_age_ms(120);
    }
  }
  s.set_tclk_state(joined ? TCLK_STATE_VERIFIED : TCLK_STATE_PROVISIONAL);
  return s;
}

// Takes address, role and settings from status(), so discovery agrees with a status reply given at
// the same moment, including a recovery role. The peer counts as connected whether or not the unit
// is joined.
DiscoveryAnnounceResponse UnitModel::announcement(const Bytes& local_ip, std::uint32_t config_port,
                                                  Clock::time_point now) {
  const StatusResponse s = status(local_ip, now);
  DiscoveryAnnounceResponse a;
  a.set_magic(DISC_MAGIC);
  a.set_device_type(static_cast<DeviceModel>(options_.model));
  a.set_mac(mac_);
  a.set_ip(s.ip_address());
  a.set_backbone_port(DEFAULT_BACKBONE_PORT);
  a.set_config_port(config_port);
  a.set_connected_peers(peer_ip_ ? 1 : 0);
  a.set_max_peers(options_.max_peers);
  a.set_fw_version(firmware_version_);
  a.set_bridge_mode(s.bridge_mode());
  a.set_role(s.active_role());
  a.set_ota_device_id(ota_device_id_);
  a.set_proto_version(options_.proto_version);
  a.set_eui64(eui64_);
  a.set_ezsp_version(options_.ezsp_version);
  a.set_ip_mode(s.ip_mode());
  a.set_tls_enabled(s.tls_enabled());
  a.set_auth_required(s.auth_required());
  a.set_rawmac_enabled(s.rawmac_enabled());
  a.set_hostname(s.hostname());
  return a;
}

// Shows the stored role even in recovery, unlike status(), which may replace it with the recovery
// role.
std::string UnitModel::heartbeat(Clock::time_point now) {
  advance(now);
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(now - boot_time_).count();
  return "[I] heartbeat: uptime " + std::to_string(up) + " s, network " + network_state_name() +
         ", channel " + std::to_string(network_state_ == NET_STATE_JOINED ? channel_ : 0) +
         ", role " + role_name(nvm_.role());
}

// Derives its changing figures from uptime and the number of requests instead of chance, so equal
// inputs give equal readings. It does not call advance(), since no value here depends on the
// network state.
TelemetryResponse UnitModel::telemetry(bool reset_watermarks, Clock::time_point now) {
  const auto up = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - boot_time_).count());
  const auto req = static_cast<std::uint32_t>(requests_);
  // Moves between 80000 and 81920. At uptime 100 with 15 requests, 100 % 97 is 3 and 15 % 13 is 2,
  // so the result is 81920 - 48 - 64 = 81808.
  const std::uint32_t heap_free = 81920 - (up % 97) * 16 - (req % 13) * 32;
  // A reset makes the current reading the new minimum, so the reply to the resetting request
  // already shows the fresh value.
  heap_min_free_ = reset_watermarks ? heap_free : std::min(heap_min_free_, heap_free);
  const bool peer = peer_ip_.has_value();
  // Counted in tenths of a percent, as busy and idle add up to 1000. The value lies between 120
  // and 175.
  const std::uint32_t cpu_total = 120 + (up % 50) + (req % 7);
  TelemetryResponse t;
  t.set_uptime_sec(up);
  t.set_heap_free(heap_free);
  t.set_heap_min_free(heap_min_free_);
  t.set_heap_total(HEAP_TOTAL);
  t.set_stack_bridge_min(1024);
  t.set_stack_worker_min(768);
  t.set_rx_packets(40 + up * 7 + req);
  t.set_tx_packets(35 + up * 6 + req);
  t.set_rx_bytes((40 + up * 7 + req) * 48);
  t.set_err_packets(up / 600);
  t.set_connected_peers(peer ? 1 : 0);
  t.set_cpu_total_pct(cpu_total);
  t.set_cpu_bridge_pct(cpu_total / 3);
  t.set_cpu_worker_pct(cpu_total / 4);
  // Takes the remainder rather than a fraction of its own, so rounding loses nothing: a total of
  // 130 splits into 43, 32 and 55.
  t.set_cpu_zigbee_pct(cpu_total - cpu_total / 3 - cpu_total / 4);
  t.set_cpu_idle_pct(1000 - cpu_total);
  t.set_ram_total(RAM_TOTAL);
  t.set_ezsp_uptime_sec(up);
  t.set_bridge_uptime_sec(up);
  t.set_ezsp_connected(true);
  t.set_rx_mac_drops(up / 300);
  t.set_buf_alloc_drops(0);
  t.set_tcp_tx_drops(up / 900);
  t.set_link_status_rx_count(up / 15);
  t.set_peer_neighbor_age(peer ? 1 : 255);
  t.set_peer_in_cost(peer ? 1 : 0);
  t.set_peer_out_cost(peer ? 1 : 0);
  t.set_peer_lqi(peer ? 220 : 0);
  t.set_peer_last_rx_age_sec(peer ? 1 : 0);
  t.set_w5500_interrupt_count((40 + up * 7 + req) * 2);
  t.set_mcu_temperature_c(38 + static_cast<int>(up % 3));
  return t;
}

// Reads now_ and local_ip_, which handle() sets, so it must run within a handle() call. The status
// is taken at the moment of the call: a command has to change the state first and acknowledge
// afterwards, or the reply shows the old values.
Outcome UnitModel::ack(int status_code, std::string note) {
  Outcome o;
  StatusResponse s = status(local_ip_, now_);
  s.set_status_code(static_cast<StatusCode>(status_code));
  o.reply = Frame{PKT_TYPE_STATUS_RESP, s.SerializeAsString()};
  o.note = std::move(note);
  if (status_code != STATUS_OK) o.note += " (status " + std::to_string(status_code) + ")";
  return o;
}

// Reports progress from the slot as it is now, so it is called after a chunk has been stored. With
// 300 of 1200 bytes written the percentage is 25; before any transfer the total is 0 and the
// percentage is set to 0 to avoid dividing by it.
Outcome UnitModel::ota_reply(int status_code, std::string note) {
  OtaStatusResponse r;
  r.set_status_code(static_cast<OtaStatusCode>(status_code));
  r.set_bytes_written(static_cast<std::uint32_t>(ota_.data.size()));
  r.set_percent(ota_.total ? static_cast<std::uint32_t>(ota_.data.size() * 100 / ota_.total) : 0);
  Outcome o;
  o.reply = Frame{PKT_TYPE_OTA_STATUS, r.SerializeAsString()};
  o.note = note + " -> " + enum_name(OtaStatusCode_descriptor(), status_code, "");
  return o;
}

// An Outcome without a reply means that the request stays unanswered, as for a boot ping, an
// unknown type or a config query in recovery. Such requests still count in requests_ and so still
// shift the telemetry figures.
Outcome UnitModel::handle(const Frame& request, const Bytes& local_ip, Clock::time_point now) {
  ++requests_;
  now_ = now;
  local_ip_ = local_ip;
  advance(now);
  Outcome o;
  switch (request.type) {
    case PKT_TYPE_STATUS_REQ:
      o.reply = Frame{PKT_TYPE_STATUS_RESP, status(local_ip, now).SerializeAsString()};
      o.note = "status";
      return o;
    case PKT_TYPE_GET_CONFIG:
      if (in_recovery()) {
        o.note = "config: no NVM3 in recovery, not answered";
        return o;
      }
      o.reply = Frame{PKT_TYPE_CONFIG_RESP, nvm_.SerializeAsString()};
      o.note = "config";
      return o;
    case PKT_TYPE_TELEMETRY_REQ: {
      TelemetryRequest req;
      // A payload that cannot be decoded still gets its telemetry, just without a reset.
      const bool reset = req.ParseFromString(request.payload) && req.reset_watermarks();
      o.reply = Frame{PKT_TYPE_TELEMETRY_RESP, telemetry(reset, now).SerializeAsString()};
      o.note = reset ? "telemetry (watermarks reset)" : "telemetry";
      return o;
    }
    case PKT_TYPE_TAP_TELEMETRY_REQ: {
      TapTelemetryResponse t;
      t.set_host_frames(static_cast<std::uint32_t>(requests_ * 3));
      t.set_rx_mirrored(static_cast<std::uint32_t>(requests_ * 2));
      o.reply = Frame{PKT_TYPE_TAP_TELEMETRY_RESP, t.SerializeAsString()};
      o.note = "tap telemetry";
      return o;
    }
    case PKT_TYPE_BOOT_PING:
      o.note = "boot ping";
      return o;
    case PKT_TYPE_RF_SCAN_REQ: {
      RfScanRequest req;
      // Clearing removes fields that a failed parse may have filled in, so a damaged request acts
      // as a scan without filters.
      if (!req.ParseFromString(request.payload)) req.Clear();
      RfScanResponse resp;
      resp.set_status(STATUS_OK);
      struct Net {
        std::uint32_t pan, channel;
        int rssi;
        std::uint32_t lqi;
        bool open;
      };
      std::vector<Net> nets{{0x3B21, 20, -71, 180, false}, {0x7F00, 25, -84, 120, true}};
      // The unit's own network goes to the front, so it is the one kept when max_beacons is 1 and
      // it passes the filters.
      if (network_state_ == NET_STATE_JOINED)
        nets.insert(nets.begin(), {pan_id_, channel_, -45, 255, false});
      // Bit n stands for channel n. An empty mask means channels 11 to 26, while 0x00100000 has
      // just bit 20 set and leaves the network on channel 20.
      const std::uint32_t mask = req.channel_mask() ? req.channel_mask() : 0x07FFF800;
      for (const auto& n : nets) {
        if (!(mask & (1u << n.channel))) continue;
        if (req.expected_pan_id() && req.expected_pan_id() != n.pan) continue;
        // Counts beacons already accepted, so networks skipped by the filters above do not use up
        // the limit.
        if (req.max_beacons() && resp.beacons_size() >= static_cast<int>(req.max_beacons())) break;
        auto* b = resp.add_beacons();
        b->set_pan_id(n.pan);
        b->set_channel(n.channel);
        b->set_rssi_dbm(n.rssi);
        b->set_lqi(n.lqi);
        // Makes eight bytes: two fixed ones, four from the MAC and the low bytes of PAN id and
        // channel. PAN 0x3B21 on channel 20 ends in 21 14, so the simulated networks stay
        // distinguishable.
        b->set_extended_pan_id(Bytes("\xDD\xDD", 2) + mac_.substr(0, 4) +
                               Bytes(1, static_cast<char>(n.pan)) +
                               Bytes(1, static_cast<char>(n.channel)));
        b->set_allowing_join(n.open);
        b->set_sender(n.pan ^ 0x1111);
      }
      o.reply = Frame{PKT_TYPE_RF_SCAN_RESP, resp.SerializeAsString()};
      o.note = "rf scan: " + std::to_string(resp.beacons_size()) + " beacons";
      return o;
    }
    case PKT_TYPE_GPIO_DIAG_REQ: {
      GpioDiagRequest req;
      if (!req.ParseFromString(request.payload)) req.Clear();
      // Done before the reply is filled in, so a request that resets the counter gets 0 back and
      // not the old count.
      if (req.reset_button_latch()) button_presses_ = 0;
      // Each request sets the LEDs anew and keeps three bits: 0xF is stored as 0x7, and a request
      // that leaves the mask out switches them off.
      led_mask_ = req.set_led_mask() & 0x7;
      GpioDiagResponse resp;
      resp.set_status(STATUS_OK);
      resp.set_button_pressed(false);
      resp.set_button_press_count(button_presses_);
      resp.set_led_mask(led_mask_);
      o.reply = Frame{PKT_TYPE_GPIO_DIAG_RESP, resp.SerializeAsString()};
      o.note = "gpio diagnostics";
      return o;
    }
    case PKT_TYPE_OTA_BEGIN:
    case PKT_TYPE_OTA_CHUNK:
    case PKT_TYPE_OTA_FINISH:
      return handle_ota(request, now);
    case PKT_TYPE_CONFIG_TARGET:
    case PKT_TYPE_SET_ROLE:
    case PKT_TYPE_SET_TX_POWER:
    case PKT_TYPE_SET_NET_CONFIG:
    case PKT_TYPE_SET_HOSTNAME:
    case PKT_TYPE_NETWORK_STEER:
    case PKT_TYPE_NETWORK_LEAVE:
    case PKT_TYPE_RESET_TARGET:
    case PKT_TYPE_RESET_NVRAM:
    case PKT_TYPE_REBOOT:
      return handle_command(request, local_ip, now);
    default: {
      char buf[48];
      std::snprintf(buf, sizeof buf, "unknown packet type 0x%02X ignored", request.type);
      o.note = buf;
      return o;
    }
  }
}

// Applies the injected faults first, then checks and stores settings. In the cases below all
// checks come before the first write, so a rejected command leaves nvm_ untouched and its reply
// shows the unchanged state.
Outcome UnitModel::handle_command(const Frame& request, const Bytes& /*local_ip*/,
                                  Clock::time_point now) {
  const std::string what = enum_name(PacketType_descriptor(), request.type, "PKT_TYPE_");
  // Refusal is tested before the payload is decoded and wins over the other two faults, so the
  // chosen status code is returned even for a damaged request.
  if (auto r = options_.refuse.find(request.type); r != options_.refuse.end()) {
    return ack(r->second, what + " refused");
  }
  if (options_.ignore.contains(request.type)) {
    return ack(STATUS_OK, what + " acknowledged but not carried out");
  }
  if (request.type == PKT_TYPE_REBOOT && options_.no_restart_ack) {
    Outcome o;
    o.note = "restart ignored (not acknowledged)";
    return o;
  }
  const auto bad = [&](const std::string& why) {
    return ack(STATUS_ERR_INVALID_PARAM, what + ": " + why);
  };
  switch (request.type) {
    case PKT_TYPE_CONFIG_TARGET: {
      ConfigTargetRequest req;
      if (!req.ParseFromString(request.payload)) return bad("undecodable payload");
      // An empty address is allowed and clears the stored one; any other length than four bytes is
      // rejected.
      if (!req.target_ip().empty() && req.target_ip().size() != 4) return bad("bad address");
      nvm_.set_mode(req.mode());
      nvm_.set_target_ip(req.target_ip());
      nvm_.set_target_port(req.target_port());
      nvm_.set_auto_discover(false);
      Outcome o = ack(STATUS_OK, "bridge mode " + std::to_string(req.mode()) + ", Master IP " +
                                     ipv4_text(req.target_ip()));
      o.logs.push_back(std::string("[I] Bridge mode set to ") +
                       (req.mode() == MODE_CLIENT ? "REMOTE" : "MASTER") + ", Master IP " +
                       ipv4_text(req.target_ip()) + ":" + std::to_string(req.target_port()));
      return o;
    }
    case PKT_TYPE_SET_ROLE: {
      SetRoleRequest req;
      if (!req.ParseFromString(request.payload)) return bad("undecodable payload");
      if (req.role() != ROLE_COORDINATOR && req.role() != ROLE_ROUTER) {
        return bad("role " + std::to_string(req.role()) + " cannot be selected");
      }
      nvm_.set_role(req.role());
      // Keeps the node id in step with the role for a unit that is already joined. Otherwise
      // status() hides the value and advance() sets it again on joining.
      node_id_ = req.role() == ROLE_COORDINATOR ? 0x0000 : 0x1C3A;
      Outcome o = ack(STATUS_OK, "role " + role_name(req.role()));
      o.logs.push_back("[I] Zigbee role set to " + role_name(req.role()));
      return o;
    }
    case PKT_TYPE_SET_TX_POWER: {
      SetTxPowerRequest req;
      if (!req.ParseFromString(request.payload)) return bad("undecodable payload");
      // Both limits are allowed: -30 and 30 are stored, 31 is refused.
      if (req.power_dbm() < -30 || req.power_dbm() > 30) return bad("power out of range");
      nvm_.set_tx_power_dbm(req.power_dbm());
      Outcome o = ack(STATUS_OK, "tx power " + std::to_string(req.power_dbm()) + " dBm");
      o.logs.push_back("[I] Radio TX power set to " + std::to_string(req.power_dbm()) + " dBm");
      return o;
    }
    case PKT_TYPE_SET_NET_CONFIG: {
      SetNetworkConfigRequest req;
      if (!req.ParseFromString(request.payload)) return bad("undecodable payload");
      // Static mode needs a usable address, because it replaces the stored one as a whole. The
      // size is tested before the zero check, which would treat an empty string as zero but not
      // catch a short one.
      if (req.ip_mode() == IP_MODE_STATIC &&
          (!req.has_ipv4() || req.ipv4().ip().size() != 4 || all_zero(req.ipv4().ip()))) {
        return bad("static mode without an address");
      }
      if (req.hostname().size() > MAX_HOSTNAME_BYTES) return bad("hostname too long");
      nvm_.set_ip_mode(req.ip_mode());
      if (req.ip_mode() == IP_MODE_STATIC) {
        *nvm_.mutable_static_ipv4() = req.ipv4();
      } else {
        nvm_.clear_static_ipv4();
      }
      // These three flags are overwritten from the request, so a sender has to repeat the values
      // it wants to keep. An empty host name, in contrast, leaves the stored one alone.
      nvm_.set_tls_enabled(req.tls_enabled());
      nvm_.set_auth_enabled(req.auth_enabled());
      nvm_.set_rawmac_enabled(req.rawmac_enabled());
      if (!req.hostname().empty()) nvm_.set_hostname(req.hostname());
      const std::string mode = req.ip_mode() == IP_MODE_STATIC
                                   ? "STATIC " + ipv4_text(req.ipv4().ip())
                                   : std::string("DHCP");
      Outcome o = ack(STATUS_OK, "network config " + mode);
      o.logs.push_back("[I] IP configuration stored: " + mode);
      return o;
    }
    case PKT_TYPE_SET_HOSTNAME: {
      SetHostnameRequest req;
      if (!req.ParseFromString(request.payload)) return bad("undecodable payload");
      // Here an empty name is an error, unlike in SET_NET_CONFIG, where it means no change. A name
      // of exactly 63 bytes is accepted.
      if (req.hostname().empty() || req.hostname().size() > MAX_HOSTNAME_BYTES) {
        return bad("hostname empty or too long");
      }
      nvm_.set_hostname(req.hostname());
      Outcome o = ack(STATUS_OK, "hostname " + req.hostname());
      o.logs.push_back("[I] Hostname set to " + req.hostname());
      return o;
    }
    default:
      return handle_network_action(request, now);
  }
}

// Handles the commands that share NetworkActionRequest. Faults have already been applied by
// handle_command(), so a refused or ignored type does not get here.
Outcome UnitModel::handle_network_action(const Frame& request, Clock::time_point now) {
  const std::string what = enum_name(PacketType_descriptor(), request.type, "PKT_TYPE_");
  NetworkActionRequest req;
  if (!req.ParseFromString(request.payload)) {
    return ack(STATUS_ERR_INVALID_PARAM, what + ": undecodable payload");
  }
  // Protocol 0.9.4 and later pass an action carrying target_ip on to the tunnel peer; older
  // firmware ignores the field and acts itself.
  if (!req.target_ip().empty() && reports_peer()) {
    const std::string target = ipv4_text(req.target_ip());
    // The peer itself is not simulated: a matching address yields a reply and a log line, and this
    // unit's own state stays as it was. A restart sent to the peer therefore sets no reboot reason
    // here.
    if (!peer_ip_ || *peer_ip_ != req.target_ip()) {
      return ack(STATUS_ERR_INVALID_PARAM, what + ": no tunnel peer at " + target);
    }
    Outcome o = ack(STATUS_OK, what + " forwarded to tunnel peer " + target);
    o.logs.push_back("[I] " + what + " forwarded to tunnel peer " + target);
    return o;
  }
  switch (request.type) {
    case PKT_TYPE_NETWORK_STEER: {
      if (network_state_ == NET_STATE_JOINED) {
        Outcome o = ack(STATUS_OK, "steer: network opened for joining");
        o.logs.push_back("[I] Network open for joining for 180 s");
        return o;
      }
      // A second steer request while joining starts the delay again from the beginning.
      network_state_ = NET_STATE_JOINING;
      join_done_at_ = now + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(options_.join_delay));
      // With a join_delay of 0 this completes the join at once, so the acknowledgement already
      // reports the unit as joined.
      advance(now);
      Outcome o = ack(STATUS_OK, "steer: network steering started");
      o.logs.push_back("[I] Network steering started");
      return o;
    }
    case PKT_TYPE_NETWORK_LEAVE: {
      network_state_ = NET_STATE_NO_NETWORK;
      // Without this a join started earlier would still complete in advance() and bring the unit
      // back onto the network.
      join_done_at_.reset();
      Outcome o = ack(STATUS_OK, "leave: left the network");
      o.logs.push_back("[I] Left the Zigbee network");
      return o;
    }
    case PKT_TYPE_RESET_TARGET: {
      // The bridge mode is kept. A unit in client mode then reports target_configured as false
      // until it gets a new address.
      nvm_.set_target_ip(Bytes());
      nvm_.set_target_port(DEFAULT_MGMT_PORT);
      nvm_.set_auto_discover(true);
      Outcome o = ack(STATUS_OK, "reset target: Master IP cleared");
      o.logs.push_back("[I] Master IP cleared, auto discovery on");
      return o;
    }
    case PKT_TYPE_RESET_NVRAM: {
      // Also undoes host name, role and transmit power, whether they came from commands or the
      // command line. No restart is requested, so uptime goes on counting.
      factory_defaults();
      network_state_ = NET_STATE_NO_NETWORK;
      join_done_at_.reset();
      Outcome o = ack(STATUS_OK, "reset nvram: factory defaults restored");
      o.logs.push_back("[W] NVM3 erased, factory defaults restored");
      return o;
    }
    default: {  // PKT_TYPE_REBOOT
      Outcome o = ack(STATUS_OK, "restart: rebooting");
      o.logs.push_back("[W] Rebooting on request");
      // Leaves the state alone and passes on the reason; uptime and the boot reason change once
      // boot() is called with it.
      o.reboot = BOOT_REASON_SOFTWARE;
      return o;
    }
  }
}

// Runs a transfer through begin, chunks and finish, with all progress kept in ota_. Connection
// drops set by stage are tested first, before the payload is looked at, so a dropped request
// stores nothing.
Outcome UnitModel::handle_ota(const Frame& request, Clock::time_point /*now*/) {
  // Chunks are compared by the number they would get: drop_at_chunk 3 strikes when two have been
  // accepted, and 0 never matches. dropped_at lets the repeated request through. It is part of the
  // slot, so a newly accepted begin arms the fault again.
  const bool drop_here =
      !ota_.dropped_at &&
      ((request.type == PKT_TYPE_OTA_BEGIN && options_.drop_at_begin) ||
       (request.type == PKT_TYPE_OTA_FINISH && options_.drop_at_finish) ||
       (request.type == PKT_TYPE_OTA_CHUNK && options_.drop_at_chunk == ota_.chunks + 1));
  if (drop_here) {
    ota_.dropped_at = true;
    Outcome o;
    o.note = "ota request: connection dropped instead of an answer (fault)";
    o.drop_connection = true;
    return o;
  }
  switch (request.type) {
    case PKT_TYPE_OTA_BEGIN: {
      OtaBeginRequest req;
      if (!req.ParseFromString(request.payload))
        return ota_reply(OTA_STORAGE_ERR, "ota begin: undecodable");
      if (options_.ota_fail_begin) {
        return ota_reply(options_.ota_fail_begin->status_code, "ota begin (fault)");
      }
      // A size of 0 or one above the slot is refused and also discards an earlier upload, whereas
      // an injected begin fault or an undecodable request leaves that upload in place.
      if (req.total_size() == 0 || req.total_size() > options_.ota_slot_size) {
        ota_ = OtaSlot{};
        return ota_reply(OTA_STORAGE_ERR,
                         "ota begin: " + std::to_string(req.total_size()) + " bytes do not fit");
      }
      // Starts from an empty slot, so an interrupted upload is not resumed. The size check above
      // also bounds the memory reserved below.
      ota_ = OtaSlot{};
      ota_.open = true;
      ota_.total = req.total_size();
      ota_.data.reserve(ota_.total);
      Outcome o = ota_reply(OTA_OK, "ota begin: " + std::to_string(ota_.total) + " bytes, slot " +
                                        std::to_string(req.slot_id()));
      o.logs.push_back("[I] OTA: slot erased for " + std::to_string(ota_.total) + " bytes");
      return o;
    }
    case PKT_TYPE_OTA_CHUNK: {
      // The number this chunk gets if accepted. A refused chunk is not counted, so its repeat has
      // the same number and an injected chunk fault strikes it again.
      const int number = ota_.chunks + 1;
      const std::string note = "ota chunk " + std::to_string(number);
      if (!ota_.open) return ota_reply(OTA_STORAGE_ERR, note + ": no transfer begun");
      // Minus one turns the fault off. With 2, the third chunk and those after it get no answer
      // and are not stored.
      if (options_.silent_after_chunks >= 0 && ota_.chunks >= options_.silent_after_chunks) {
        Outcome o;
        o.note = note + ": silent (fault)";
        return o;
      }
      // Zero means dropping before anything is stored and without a reply. Positive values are
      // handled further down, after the chunk has been written.
      if (options_.drop_after_chunks == 0 && !ota_.dropped) {
        ota_.dropped = true;
        Outcome o;
        o.note = note + ": connection dropped (fault)";
        o.drop_connection = true;
        return o;
      }
      if (options_.ota_fail_chunk && options_.ota_fail_chunk->chunk_index == number) {
        return ota_reply(options_.ota_fail_chunk->status_code, note + " (fault)");
      }
      const std::string_view p = request.payload;
      // The payload starts with a 4-byte offset and a 2-byte length, both lowest byte first. 00 04
      // 00 00 00 02 means offset 1024 and length 512, and exactly 512 bytes must follow.
      if (p.size() < 6) return ota_reply(OTA_STORAGE_ERR, note + ": short header");
      const std::uint32_t offset = le32(p, 0);
      const std::size_t len = static_cast<unsigned char>(p[4]) |
                              (static_cast<std::size_t>(static_cast<unsigned char>(p[5])) << 8);
      const std::string_view data = p.substr(6);
      if (data.size() != len) return ota_reply(OTA_STORAGE_ERR, note + ": length mismatch");
      // Adding in 64 bits keeps a large offset from wrapping: 0xFFFFFFF0 plus 32 would come out as
      // 16 in 32 bits and pass the check.
      if (static_cast<std::uint64_t>(offset) + len > ota_.total) {
        return ota_reply(OTA_STORAGE_ERR, note + ": beyond the announced size");
      }
      // With 1024 bytes stored, offset 1024 appends, offset 512 with the same 512 bytes is
      // accepted without a change, and offset 2048 is refused. After a refusal the slot stays
      // open, so the sender can go on at the right offset.
      if (offset == ota_.data.size()) {
        ota_.data.append(data);
      } else if (offset + len > ota_.data.size() || ota_.data.compare(offset, len, data) != 0) {
        // A repeat of bytes already written is harmless; anything else leaves a gap.
        return ota_reply(OTA_STORAGE_ERR, note + ": offset " + std::to_string(offset) +
                                              " out of order (have " +
                                              std::to_string(ota_.data.size()) + ")");
      }
      // Accepted repeats count too, so chunk numbers and the faults tied to them follow the
      // accepted requests and not the bytes stored.
      ++ota_.chunks;
      Outcome o = ota_reply(OTA_OK, note + " at " + std::to_string(offset));
      // Here the chunk has been stored and the Outcome carries both the reply and the drop, so the
      // unit has the data even if the sender never sees the answer.
      if (options_.drop_after_chunks > 0 && ota_.chunks == options_.drop_after_chunks &&
          !ota_.dropped) {
        ota_.dropped = true;
        o.drop_connection = true;
        o.note += ", then connection dropped (fault)";
      }
      return o;
    }
    default: {  // PKT_TYPE_OTA_FINISH
      // Tested before the open check, so the chosen status is returned even when no transfer was
      // begun. This and the other outcomes below close the slot, after which a new begin is
      // needed.
      if (options_.ota_fail_finish) {
        Outcome o = ota_reply(options_.ota_fail_finish->status_code, "ota finish (fault)");
        ota_.open = false;
        return o;
      }
      if (!ota_.open) return ota_reply(OTA_VERIFY_FAIL, "ota finish: no transfer begun");
      if (ota_.data.size() != ota_.total) {
        Outcome o = ota_reply(OTA_VERIFY_FAIL, "ota finish: image incomplete");
        ota_.open = false;
        return o;
      }
      const auto product = gbl_product_id(ota_.data);
      // An image without a product id is refused on any board. "DIY" fits all boards, and a unit
      // with an empty board name takes any image that names a product.
      const bool fits =
          product && (*product == "DIY" || board_name_.empty() || *product == board_name_);
      if (!fits) {
        Outcome o = ota_reply(OTA_VERIFY_FAIL, "ota finish: image for '" +
                                                   product.value_or("(no product id)") +
                                                   "' refused on board '" + board_name_ + "'");
        o.logs.push_back("[E] OTA: image verification failed");
        ota_.open = false;
        return o;
      }
      Outcome o = ota_reply(options_.ota_finish_status,
                            "ota finish: image for '" + *product + "' verified, rebooting");
      o.logs.push_back("[I] OTA: image verified, installing");
      // boot() acts on this reason: it switches to ota_version, if one is set, and ends recovery.
      // Until then the status goes on showing the old firmware.
      o.reboot = BOOT_REASON_OTA_INSTALLED;
      ota_.open = false;
      return o;
    }
  }
}

}  // namespace qiro::sim
