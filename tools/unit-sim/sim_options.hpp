// Command-line settings of qiro-unit-sim: where it listens, the unit it pretends to be, its
// timings and the faults it injects. Parsed once at start-up and then only read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "qiro/frames.hpp"

namespace qiro::sim {

// A command line that cannot be used; the message says which flag and why.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How a unit in recovery shows it: through its role, its network state or its boot reason.
enum class RecoveryVariant { NONE, ROLE, STATE, BOOT };

// A firmware stage that answers with a chosen OtaStatusCode instead of doing its work.
struct OtaStageFault {
  int status_code = 0;
  int chunk_index = 1;  // for the chunk stage: which chunk (1-based) fails
};

struct SimOptions {
  // ---- Sockets
  std::string mgmt_bind = "0.0.0.0";
  std::uint16_t mgmt_port = 6601;
  std::string disc_bind = "0.0.0.0";
  std::uint16_t disc_port = 6602;
  bool discovery = true;
  bool quiet = false;
  bool exit_on_stdout_close = false;

  // ---- Profile: the unit's identity and its initial stored settings
  int model = 1;                               // DeviceModel announced in discovery
  std::optional<std::uint32_t> ota_device_id;  // default follows the model
  std::optional<std::string> board_name;       // default follows the OTA device id
  std::string firmware_version = "1.2.0";
  std::optional<std::string> hostname;     // default "qiro-" + last three MAC bytes
  std::optional<Bytes> mac;                // default derived from the process id
  std::optional<std::string> announce_ip;  // default: the address the unit is reached at
  RecoveryVariant recovery = RecoveryVariant::NONE;
  std::optional<std::string> peer_ip;  // tunnel peer; absent means no peer
  int role = 0;
  int bridge_mode = 0;
  std::optional<std::string> master_ip;
  int tx_power_dbm = 10;
  std::uint32_t channel = 15;
  std::uint32_t pan_id = 0x1A62;
  bool joined = true;
  std::uint32_t proto_version = 0x000905;
  std::string ezsp_version = "7.4.4.0";
  std::uint32_t pcb_revision = 0x0120;
  std::uint32_t max_peers = 4;
  std::uint32_t ota_slot_size = 1536 * 1024;
  std::optional<std::string> ota_version;  // firmware version reported after an update
  int ota_finish_status = 2;               // OTA_VERIFY_OK or OTA_REBOOTING

  // ---- Timings, in seconds
  double reboot_delay = 1.0;
  double start_uptime = 0.0;  // the uptime the unit reports at start, as if booted earlier
  double join_delay = 1.0;
  double log_interval = 5.0;  // 0 disables the periodic log line
  double ota_erase_delay = 0.0;

  // ---- Management faults (packet types are request or reply types)
  std::set<int> silent;
  double reply_delay = 0.0;
  std::map<int, double> delay_by_type;
  std::map<int, int> refuse;  // acknowledged command type -> status_code
  std::set<int> ignore;       // commands acknowledged as done but not carried out
  int drop_after_chunks = -1;
  // Close the connection instead of answering this firmware request: "begin", "finish" or the
  // K-th chunk ("chunk:K"); once per transfer. drop_at_chunk 0 means none.
  bool drop_at_begin = false;
  bool drop_at_finish = false;
  int drop_at_chunk = 0;
  int silent_after_chunks = -1;
  std::optional<OtaStageFault> ota_fail_begin;
  std::optional<OtaStageFault> ota_fail_chunk;
  std::optional<OtaStageFault> ota_fail_finish;
  bool garbage = false;
  bool stray_sof = false;
  std::size_t split = 0;  // write replies in pieces of this many bytes; 0 = whole
  bool no_restart_ack = false;

  // ---- Discovery faults and scale
  bool disc_bad_magic = false;
  bool disc_double = false;
  bool disc_stray_sof = false;
  bool disc_no_ip = false;
  bool disc_silent = false;
  std::uint32_t announce_units = 1;
};

// Parses argv (without the program name). Throws UsageError. Sets help_requested for --help.
SimOptions parse_options(const std::vector<std::string>& args, bool& help_requested);

// The --help text.
std::string usage_text();

// The packet type of a command or reply name as used by --silent, --delay and --refuse
// ("status", "set-role", "ota-chunk", ...) or of a number (decimal or 0x..). "ota" stands for
// the three firmware requests. Throws UsageError.
std::vector<int> packet_types_of(const std::string& item);

}  // namespace qiro::sim
