// The simulated unit itself: its identity, stored configuration, Zigbee and tunnel state,
// counters and firmware slot, and how each management request changes and reports them.
// No I/O happens here; the servers feed requests in and carry the outcomes out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qiro/frames.hpp"
#include "qiro/proto/qiro_management.pb.h"
#include "sim_options.hpp"

namespace qiro::sim {

using Clock = std::chrono::steady_clock;

// What handling one request produced.
struct Outcome {
  std::optional<Frame> reply;     // absent: the request gets no answer
  std::vector<std::string> logs;  // log lines to push to every connection after the reply
  std::optional<int> reboot;      // reboot with this BootReason once the reply is written
  bool drop_connection = false;   // close this connection once the reply is written
  std::string note;               // one-line summary for the request log
};

class UnitModel {
 public:
  UnitModel(const SimOptions& options, Clock::time_point now);

  // Handles one request frame that arrived over a connection whose local (unit-side) address
  // is local_ip (4 bytes). Never throws: malformed payloads are refused or ignored.
  Outcome handle(const Frame& request, const Bytes& local_ip, Clock::time_point now);

  // Comes back up after a reboot: fresh uptime, the given boot reason, network resumed.
  void boot(int boot_reason, Clock::time_point now);

  StatusResponse status(const Bytes& local_ip, Clock::time_point now);
  DiscoveryAnnounceResponse announcement(const Bytes& local_ip, std::uint32_t config_port,
                                         Clock::time_point now);

  // A periodic log line describing the unit's state.
  std::string heartbeat(Clock::time_point now);

  const Bytes& mac() const { return mac_; }

 private:
  struct OtaSlot {
    bool open = false;
    std::uint32_t total = 0;
    Bytes data;
    int chunks = 0;           // chunks acknowledged in this transfer
    bool dropped = false;     // the drop-after-chunks fault already fired in this transfer
    bool dropped_at = false;  // the drop-at fault already fired
  };

  void factory_defaults();
  void advance(Clock::time_point now);
  bool in_recovery() const;
  bool reports_peer() const { return options_.proto_version >= 0x000904; }
  Bytes report_ip(const Bytes& local_ip) const;
  std::string role_name(int role) const;
  std::string network_state_name() const;

  Outcome ack(int status_code, std::string note);
  Outcome ota_reply(int status_code, std::string note);
  Outcome handle_command(const Frame& request, const Bytes& local_ip, Clock::time_point now);
  Outcome handle_network_action(const Frame& request, Clock::time_point now);
  Outcome handle_ota(const Frame& request, Clock::time_point now);
  TelemetryResponse telemetry(bool reset_watermarks, Clock::time_point now);

  const SimOptions& options_;
  Bytes mac_;
  Bytes eui64_;
  std::string default_hostname_;
  std::string board_name_;
  std::uint32_t ota_device_id_ = 0;
  std::string firmware_version_;
  RecoveryVariant recovery_;
  std::optional<Bytes> peer_ip_;

  BridgeNvmConfig nvm_;
  int network_state_ = NET_STATE_NO_NETWORK;
  std::optional<Clock::time_point> join_done_at_;
  std::uint32_t channel_ = 0;
  std::uint32_t pan_id_ = 0;
  std::uint32_t node_id_ = 0;
  int boot_reason_ = BOOT_REASON_POWER_ON;
  Clock::time_point boot_time_;
  std::uint64_t requests_ = 0;
  std::uint32_t heap_min_free_ = 0;
  std::uint32_t button_presses_ = 0;
  std::uint32_t led_mask_ = 0;
  OtaSlot ota_;
  // The request being handled: its arrival time and the connection's local address.
  Clock::time_point now_{};
  Bytes local_ip_;
};

// The product id in a GBL image's application tag, or absent (the unit's own reading).
std::optional<std::string> gbl_product_id(std::string_view image);

// The 4 bytes of a dotted IPv4 text, or 4 zero bytes when it does not parse.
Bytes ipv4_bytes(const std::string& text);
std::string ipv4_text(std::string_view four_bytes);

}  // namespace qiro::sim
