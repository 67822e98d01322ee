/*
 * Turns the simulator's command line into a SimOptions and holds the help text that describes it.
 * parse_options walks the arguments once and looks each flag up in one of two tables, one for
 * switches and one for flags with a value; the handlers there check their text through the small
 * helpers and write into the one SimOptions being built. Text that a helper rejects raises
 * UsageError, so the caller gets no half-filled result. Command names pass through
 * packet_types_of, which turns one name or number into the packet types that the fault settings
 * are keyed by.
 */
#include "sim_options.hpp"

#include <asio/ip/address_v4.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "qiro/proto/qiro_management.pb.h"

namespace qiro::sim {
namespace {

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 0x7F.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Empty items are dropped, so "a,,b," gives a and b, and an empty text gives an empty list.
// Callers that need a fixed number of parts have to check the size themselves.
std::vector<std::string> split_list(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, sep)) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// Base 0 lets the prefix pick the radix: "0x1A" is 26, "26" is 26 and "010" is octal 8. Text that
// is not wholly a number gives nullopt instead of an error, which lets callers go on to try it as
// a name.
std::optional<long long> to_integer(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would make a good number look bad.
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 0);
  // end must have reached the terminator: "12ab" stops at 'a' and is refused, and so is "-", where
  // nothing is converted and end stays at the start.
  if (errno != 0 || *end != '\0') return std::nullopt;
  return v;
}

// Both bounds are inclusive. Callers pass the limits of the field they fill, which is what makes
// their narrowing casts of the result lossless.
long long integer_in(const std::string& flag, const std::string& text, long long lo, long long hi) {
  auto v = to_integer(text);
  if (!v || *v < lo || *v > hi) {
    throw UsageError(flag + ": expected an integer from " + std::to_string(lo) + " to " +
                     std::to_string(hi) + ", got '" + text + "'");
  }
  return *v;
}

double seconds(const std::string& flag, const std::string& text) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // The empty test is needed because strtod leaves end on the terminator there, which would pass
  // as 0. Writing !(v >= 0.0) instead of v < 0.0 also refuses "nan", since comparisons with NaN
  // are false; "inf" fails the upper bound.
  if (text.empty() || *end != '\0' || !(v >= 0.0) || v > 86400.0) {
    throw UsageError(flag + ": expected a number of seconds, got '" + text + "'");
  }
  return v;
}

// The parse serves only as a check. The caller gets its own text back, not a reformatted address.
std::string ipv4_text(const std::string& flag, const std::string& text) {
  asio::error_code ec;
  asio::ip::make_address_v4(text, ec);
  if (ec) {
    throw UsageError(flag + ": expected a dotted IPv4 address, got '" + text + "'");
  }
  return text;
}

// Reads exactly count bytes in hex, separated by colons. One digit is enough for a byte, so
// "2:51:0:a:b:c" with count 6 gives 02 51 00 0A 0B 0C.
Bytes hex_bytes(const std::string& flag, const std::string& text, std::size_t count) {
  Bytes out;
  for (const auto& part : split_list(text, ':')) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), value, 16);
    // from_chars stops at the first character that is not a hex digit, so the pointer test refuses
    // "1g". It takes no "0x" prefix and, for an unsigned target, no minus sign. The limit of two
    // characters keeps value within 0xFF, so the cast below loses no bits.
    if (ec != std::errc{} || p != part.data() + part.size() || part.size() > 2) {
      throw UsageError(flag + ": bad byte '" + part + "' in '" + text + "'");
    }
    out.push_back(static_cast<char>(value));
  }
  // Checked after the loop because split_list skips empty parts: "02::51" arrives as two bytes and
  // is caught here by the count, not as a bad byte.
  if (out.size() != count) {
    throw UsageError(flag + ": expected " + std::to_string(count) + " colon-separated bytes");
  }
  return out;
}

// An enumeration value given as its number or as its schema name, with or without prefix.
int enum_value(const std::string& flag, const std::string& text,
               const google::protobuf::EnumDescriptor* d, const std::string& prefix) {
  // A number is taken as it is, without a lookup in the schema, so a value that the enumeration
  // does not name can be set too.
  if (auto v = to_integer(text)) return static_cast<int>(*v);
  // Dashes become underscores and letters upper case, so "verify-ok" is looked up as VERIFY_OK.
  std::string upper = text;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) {
    return static_cast<char>(c == '-' ? '_' : std::toupper(c));
  });
  // The bare text is tried first, then the text with the prefix. With prefix "OTA_", both
  // "OTA_BUSY" and "busy" end at OTA_BUSY, the second on the second try.
  for (const std::string& name : {upper, prefix + upper}) {
    if (const auto* v = d->FindValueByName(name)) return v->number();
  }
  std::string names;
  for (int i = 0; i < d->value_count(); ++i) {
    names += (i ? ", " : "") + d->value(i)->name().substr(prefix.size());
  }
  throw UsageError(flag + ": unknown value '" + text + "' (one of: " + names + ")");
}

// Keys must be lower case, because packet_types_of lowers its input before the lookup; a key with
// a capital could not be found. A name may stand for several packet types, as "ota" does. The
// table is built on the first call and lives until the process ends, so returning a reference is
// fine.
const std::map<std::string, std::vector<int>>& command_names() {
  static const std::map<std::string, std::vector<int>> names{
      {"status", {PKT_TYPE_STATUS_REQ}},
      {"config", {PKT_TYPE_GET_CONFIG}},
      {"telemetry", {PKT_TYPE_TELEMETRY_REQ}},
      {"config-target", {PKT_TYPE_CONFIG_TARGET}},
      {"set-role", {PKT_TYPE_SET_ROLE}},
      {"tx-power", {PKT_TYPE_SET_TX_POWER}},
      {"net-config", {PKT_TYPE_SET_NET_CONFIG}},
      {"hostname", {PKT_TYPE_SET_HOSTNAME}},
      {"steer", {PKT_TYPE_NETWORK_STEER}},
      {"leave", {PKT_TYPE_NETWORK_LEAVE}},
      {"reset-target", {PKT_TYPE_RESET_TARGET}},
      {"reset-nvram", {PKT_TYPE_RESET_NVRAM}},
      {"reboot", {PKT_TYPE_REBOOT}},
      {"rf-scan", {PKT_TYPE_RF_SCAN_REQ}},
      {"gpio", {PKT_TYPE_GPIO_DIAG_REQ}},
      {"tap-telemetry", {PKT_TYPE_TAP_TELEMETRY_REQ}},
      {"ota-begin", {PKT_TYPE_OTA_BEGIN}},
      {"ota-chunk", {PKT_TYPE_OTA_CHUNK}},
      {"ota-finish", {PKT_TYPE_OTA_FINISH}},
      {"ota", {PKT_TYPE_OTA_BEGIN, PKT_TYPE_OTA_CHUNK, PKT_TYPE_OTA_FINISH}},
  };
  return names;
}

// "NAME=VALUE" split at the last '='.
std::pair<std::string, std::string> key_value(const std::string& flag, const std::string& text) {
  // Splitting at the last '=' leaves earlier ones in the name: "a=b=c" gives "a=b" and "c".
  auto eq = text.rfind('=');
  // Besides a missing '=', this refuses an empty name ("=5") and an empty value ("ota="), so
  // callers can count on both halves having text.
  if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) {
    throw UsageError(flag + ": expected NAME=VALUE, got '" + text + "'");
  }
  return {text.substr(0, eq), text.substr(eq + 1)};
}

// Accepts the code with or without its "OTA_" prefix, or as a number, by way of enum_value.
int ota_code(const std::string& flag, const std::string& text) {
  return enum_value(flag, text, OtaStatusCode_descriptor(), "OTA_");
}

}  // namespace

// Numbers are tried before names and give exactly one type: "0x97" gives {151}, while "OTA" gives
// the three transfer types. The result is a list in both cases, so callers loop over it without
// telling the two apart. An unknown name throws with the known ones listed in the map's
// alphabetical order.
std::vector<int> packet_types_of(const std::string& item) {
  if (auto v = to_integer(item)) {
    // The limit of 255 means a packet type has to fit in one byte.
    if (*v < 0 || *v > 255) throw UsageError("packet type out of range: " + item);
    return {static_cast<int>(*v)};
  }
  auto it = command_names().find(lower(item));
  if (it == command_names().end()) {
    std::string names;
    for (const auto& [name, _] : command_names()) names += (names.empty() ? "" : ", ") + name;
    throw UsageError("unknown command '" + item + "' (one of: " + names +
                     ", or a packet type number)");
  }
  return it->second;
}

// The text is one raw string literal and is returned exactly as typed, line breaks and indentation
// included. A closing parenthesis directly followed by a double quote would end it early.
// Defaults, ranges and command names in it are written by hand, so a change to the tables below or
// to a default must be repeated here.
std::string usage_text() {
  return R"(qiro-unit-sim: simulates one QIRO unit on its management (TCP) and discovery (UDP) ports.

Once both sockets are bound it prints one line to stdout and flushes it:
  READY mgmt=<ip>:<port> disc=<ip>:<port>      (disc=none with --no-discovery)
It logs one line per request to stderr unless --quiet. SIGTERM or SIGINT ends it cleanly.

Sockets:
  --bind ADDR              bind both sockets to ADDR (default 0.0.0.0)
  --mgmt-bind ADDR         bind address of the management port
  --mgmt-port PORT         management TCP port (default 6601; 0 = ephemeral)
  --disc-bind ADDR         bind address of the discovery port (a socket bound to a unicast
                           address hears no broadcast probes; keep 0.0.0.0 for those)
  --disc-port PORT         discovery UDP port (default 6602; 0 = ephemeral)
  --no-discovery           do not open the discovery port
  --quiet                  no request log on stderr
  --exit-on-stdout-close   end when the reader of stdout goes away (the test fixture uses it
                           so that a test killed midway leaves no simulator behind)

Profile (identity and initial stored settings):
  --model M                announced device type: MG24, MG26, TOVO24, TOVO26 or a number (default MG24)
  --ota-device-id N        id at the update service (default follows the model: 90, 93, 91, 92)
  --board-name TEXT        board name, compared with a firmware image's product id
                           (default follows the OTA device id, e.g. KEVA-MG24; "" reports none)
  --firmware-version V     firmware version text (default 1.2.0)
  --hostname NAME          stored hostname (default qiro-<last three MAC bytes>)
  --mac AA:BB:CC:DD:EE:FF  Ethernet MAC (default 02:51:..., derived from the process id)
  --ip ADDR                address to report and announce (default: the address the unit is
                           reached at on each connection or probe)
  --recovery V             start in recovery: role (active_role RECOVERY), state (network
                           state RECOVERY) or boot (boot reason RECOVERY_FALLBACK); it lasts
                           across restarts until a firmware update is installed. A unit in
                           recovery has no stored configuration: config requests go unanswered
  --peer-ip ADDR           tunnel peer present at ADDR (reported as peer_ip and one attached
                           client slot); without it there is no peer
  --role R                 COORDINATOR, ROUTER or a number (default COORDINATOR)
  --mode M                 bridge mode SERVER (MASTER), CLIENT (REMOTE) or a number
  --master-ip ADDR         stored Master IP (target of a REMOTE unit)
  --tx-power DBM           transmit power (default 10)
  --channel N / --pan-id N Zigbee channel and PAN id while on a network (default 15, 0x1A62)
  --no-network             start without a Zigbee network (NO_NETWORK)
  --proto-version X.Y.Z    protocol version (default 0.9.5); below 0.9.4 no peer_ip is
                           reported and peer-directed actions act on the unit itself; below
                           0.9.5 no client slots are reported
  --ezsp-version TEXT      EZSP version text (default 7.4.4.0)
  --pcb-revision N         packed PCB revision (default 0x120)
  --max-peers N            announced max_peers (default 4)

Timings (seconds):
  --reboot-delay S         connections are refused for S after a restart or update (default 1)
  --start-uptime S         report an uptime of S at start, as a unit running for a while
  --join-delay S           time from JOINING to JOINED after a steer (default 1)
  --log-interval S         period of the unasked log line (default 5; 0 = off)

Firmware transfer:
  --ota-slot-size N        largest image accepted at BEGIN (default 1572864)
  --ota-erase-delay S      time BEGIN takes before it answers (default 0)
  --ota-version V          firmware version reported after an update (default unchanged)
  --ota-finish-status C    success code of FINISH: VERIFY_OK (default) or REBOOTING
  FINISH checks that every byte arrived and that the image's product id (GBL application
  tag, bytes 12-27 of its value) equals the board name ("DIY" fits every board); otherwise
  it answers VERIFY_FAIL. After a successful FINISH the unit reboots with boot reason
  OTA_INSTALLED.

Management faults (CMD is a name below or a packet type number, decimal or 0x..; a number
may also be a reply type, e.g. 0x97 silences every status answer and acknowledgement):
  --silent CMD[,CMD...]    carry these out but never answer them (a silenced reboot still
                           reboots: use --no-restart-ack for one that is ignored)
  --delay S                delay every reply by S
  --delay CMD[,CMD...]=S   delay the replies to these by S (repeatable)
  --refuse CMD=CODE        acknowledge the command with status_code CODE (INVALID_PARAM,
                           FLASH, APPLY or a number) without applying it (repeatable)
  --ignore CMD[,CMD...]    acknowledge these as done but change nothing, so the unit goes on
                           reporting its old values (repeatable)
  --no-restart-ack         ignore restart requests (no answer, no reboot)
  --drop-after-chunks N    close the connection right after acknowledging the N-th firmware
                           chunk (once per transfer)
  --drop-at STAGE          close the connection instead of answering a firmware request:
                           begin, chunk:K (the K-th chunk) or finish (once per transfer)
  --silent-after-chunks N  stop answering firmware chunks after the N-th
  --ota-fail STAGE=CODE    answer a stage with an OtaStatusCode (BUSY, VERIFY_FAIL,
                           STORAGE_ERR, ... or a number); STAGE is begin, finish, chunk (the
                           first chunk) or chunk:K (the K-th chunk) (repeatable)
  --garbage                write a few garbage bytes (never 0x55) before each reply
  --stray-sof              write a stray 0x55 before each reply (the peer's frame parser then
                           waits for the ~38 KB that the false header claims)
  --split N                write every frame in pieces of N bytes, a few ms apart
  CMD names: status, config, telemetry, config-target, set-role, tx-power, net-config,
  hostname, steer, leave, reset-target, reset-nvram, reboot, rf-scan, gpio, tap-telemetry,
  ota-begin, ota-chunk, ota-finish, ota (all three).

Discovery faults and scale:
  --announce-units N       answer each probe with N announcements (this unit first, then units
                           with consecutive MACs and addresses), sent as fast as the socket
                           takes them (default 1)
  --disc-double            put two announcement frames in each datagram (at least two units)
  --disc-stray-sof         put a stray 0x55 before the announcement frame
  --disc-bad-magic         announce with a wrong magic
  --disc-no-ip             leave the ip field out of the announcement
  --disc-silent            read probes but never answer

  --help                   this text
)";
}

// Arguments take effect from left to right. A repeated flag that sets a single field keeps its
// last value, while the list flags such as --silent, --ignore, --refuse and --delay with names add
// to what is already there. --help only sets help_requested: parsing goes on, so a bad flag after
// it still throws.
SimOptions parse_options(const std::vector<std::string>& args, bool& help_requested) {
  SimOptions o;
  help_requested = false;
  using Handler = std::function<void(const std::string& flag, const std::string& value)>;
  // Flags that take no value. The handlers in both tables capture o and help_requested by
  // reference, so they are valid only during this call and must not be stored beyond it.
  const std::map<std::string, std::function<void()>> switches{
      {"--no-discovery", [&] { o.discovery = false; }},
      {"--quiet", [&] { o.quiet = true; }},
      {"--exit-on-stdout-close", [&] { o.exit_on_stdout_close = true; }},
      {"--no-network", [&] { o.joined = false; }},
      {"--no-restart-ack", [&] { o.no_restart_ack = true; }},
      {"--garbage", [&] { o.garbage = true; }},
      {"--stray-sof", [&] { o.stray_sof = true; }},
      {"--disc-double", [&] { o.disc_double = true; }},
      {"--disc-stray-sof", [&] { o.disc_stray_sof = true; }},
      {"--disc-bad-magic", [&] { o.disc_bad_magic = true; }},
      {"--disc-no-ip", [&] { o.disc_no_ip = true; }},
      {"--disc-silent", [&] { o.disc_silent = true; }},
      {"--help", [&] { help_requested = true; }},
  };
  // Port 0 is let through on purpose, as it asks the system for an ephemeral port. The range check
  // makes the cast to 16 bits exact.
  auto port = [](const std::string& f, const std::string& v) {
    return static_cast<std::uint16_t>(integer_in(f, v, 0, 65535));
  };
  // Flags that need a value. Order on the command line matters where two of them write the same
  // field: --bind sets both addresses, so a --mgmt-bind after it overrides one of them, but a
  // --mgmt-bind before it is overwritten.
  const std::map<std::string, Handler> valued{
      {"--bind", [&](auto& f, auto& v) { o.mgmt_bind = o.disc_bind = ipv4_text(f, v); }},
      {"--mgmt-bind", [&](auto& f, auto& v) { o.mgmt_bind = ipv4_text(f, v); }},
      {"--disc-bind", [&](auto& f, auto& v) { o.disc_bind = ipv4_text(f, v); }},
      {"--mgmt-port", [&](auto& f, auto& v) { o.mgmt_port = port(f, v); }},
      {"--disc-port", [&](auto& f, auto& v) { o.disc_port = port(f, v); }},
      {"--model",
       [&](auto& f, auto& v) {
         // "mg26" is found as DEVICE_MODEL_MG26; a plain number is stored without a lookup.
         o.model = enum_value(f, v, DeviceModel_descriptor(), "DEVICE_MODEL_");
       }},
      {"--ota-device-id",
       [&](auto& f, auto& v) {
         o.ota_device_id = static_cast<std::uint32_t>(integer_in(f, v, 0, 0xFFFFFFFF));
       }},
      {"--board-name", [&](auto&, auto& v) { o.board_name = v; }},
      {"--firmware-version", [&](auto&, auto& v) { o.firmware_version = v; }},
      {"--hostname", [&](auto&, auto& v) { o.hostname = v; }},
      {"--mac", [&](auto& f, auto& v) { o.mac = hex_bytes(f, v, 6); }},
      {"--ip", [&](auto& f, auto& v) { o.announce_ip = ipv4_text(f, v); }},
      {"--recovery",
       [&](auto& f, auto& v) {
         const std::string m = lower(v);
         if (m == "role")
           o.recovery = RecoveryVariant::ROLE;
         else if (m == "state")
           o.recovery = RecoveryVariant::STATE;
         else if (m == "boot")
           o.recovery = RecoveryVariant::BOOT;
         else
           throw UsageError(f + ": expected role, state or boot, got '" + v + "'");
       }},
      {"--peer-ip", [&](auto& f, auto& v) { o.peer_ip = ipv4_text(f, v); }},
      {"--role",
       [&](auto& f, auto& v) { o.role = enum_value(f, v, ZigbeeRole_descriptor(), "ROLE_"); }},
      {"--mode",
       [&](auto& f, auto& v) {
         // master and remote are second names for SERVER and CLIENT and are settled before the
         // schema is asked. Other text goes to enum_value, which takes CLIENT, MODE_CLIENT or a
         // number.
         const std::string m = lower(v);
         if (m == "master")
           o.bridge_mode = MODE_SERVER;
         else if (m == "remote")
           o.bridge_mode = MODE_CLIENT;
         else
           o.bridge_mode = enum_value(f, v, BridgeMode_descriptor(), "MODE_");
       }},
      {"--master-ip", [&](auto& f, auto& v) { o.master_ip = ipv4_text(f, v); }},
      {"--tx-power",
       [&](auto& f, auto& v) { o.tx_power_dbm = static_cast<int>(integer_in(f, v, -128, 127)); }},
      {"--channel",
       [&](auto& f, auto& v) { o.channel = static_cast<std::uint32_t>(integer_in(f, v, 0, 255)); }},
      {"--pan-id",
       [&](auto& f, auto& v) {
         o.pan_id = static_cast<std::uint32_t>(integer_in(f, v, 0, 0xFFFF));
       }},
      {"--proto-version",
       [&](auto& f, auto& v) {
         auto parts = split_list(v, '.');
         // split_list drops empty parts, so "0.9" and "0.9." both count as two and are refused.
         if (parts.size() != 3) throw UsageError(f + ": expected X.Y.Z, got '" + v + "'");
         std::uint32_t packed = 0;
         // Each part takes one byte, the first one highest: 0.9.5 goes 0, then 9, then 9 * 256 + 5
         // = 2309, which is 0x000905. The limit of 255 per part keeps them from running into each
         // other, so packed versions compare as plain integers in version order.
         for (const auto& p : parts) packed = (packed << 8) | integer_in(f, p, 0, 255);
         o.proto_version = packed;
       }},
      {"--ezsp-version", [&](auto&, auto& v) { o.ezsp_version = v; }},
      {"--pcb-revision",
       [&](auto& f, auto& v) {
         o.pcb_revision = static_cast<std::uint32_t>(integer_in(f, v, 0, 0xFFFFFFFF));
       }},
      {"--max-peers",
       [&](auto& f, auto& v) {
         o.max_peers = static_cast<std::uint32_t>(integer_in(f, v, 0, 0xFFFF));
       }},
      {"--reboot-delay", [&](auto& f, auto& v) { o.reboot_delay = seconds(f, v); }},
      {"--start-uptime", [&](auto& f, auto& v) { o.start_uptime = seconds(f, v); }},
      {"--join-delay", [&](auto& f, auto& v) { o.join_delay = seconds(f, v); }},
      {"--log-interval", [&](auto& f, auto& v) { o.log_interval = seconds(f, v); }},
      {"--ota-erase-delay", [&](auto& f, auto& v) { o.ota_erase_delay = seconds(f, v); }},
      {"--ota-slot-size",
       [&](auto& f, auto& v) {
         o.ota_slot_size = static_cast<std::uint32_t>(integer_in(f, v, 0, 0xFFFFFFFF));
       }},
      {"--ota-version", [&](auto&, auto& v) { o.ota_version = v; }},
      {"--ota-finish-status",
       [&](auto& f, auto& v) {
         o.ota_finish_status = ota_code(f, v);
         // ota_code accepts every status code, but FINISH may only be given one of the two success
         // codes here; failures are set through --ota-fail. The field is already written at this
         // point, which does no harm because the throw discards o.
         if (o.ota_finish_status != OTA_VERIFY_OK && o.ota_finish_status != OTA_REBOOTING) {
           throw UsageError(f + ": expected VERIFY_OK or REBOOTING");
         }
       }},
      {"--silent",
       [&](auto&, auto& v) {
         for (const auto& item : split_list(v, ',')) {
           for (int t : packet_types_of(item)) o.silent.insert(t);
         }
       }},
      {"--delay",
       [&](auto& f, auto& v) {
         // The value has two forms. Without '=' it is the general delay, as in "--delay 2"; with
         // '=' it applies to the named commands only, as in "--delay status,ota=1.5", which sets
         // four packet types to 1.5 seconds. The general delay is left as it was in the second
         // form.
         if (v.find('=') == std::string::npos) {
           o.reply_delay = seconds(f, v);
           return;
         }
         auto [names, secs] = key_value(f, v);
         // Converted once before the loop, so a bad number is reported before a delay is stored
         // for one of the names.
         const double d = seconds(f, secs);
         for (const auto& item : split_list(names, ',')) {
           for (int t : packet_types_of(item)) o.delay_by_type[t] = d;
         }
       }},
      {"--refuse",
       [&](auto& f, auto& v) {
         auto [names, code] = key_value(f, v);
         // With this prefix "FLASH" is found as STATUS_ERR_FLASH. The same code is then stored for
         // every type named on the left, and a later --refuse for the same type replaces it.
         const int c = enum_value(f, code, StatusCode_descriptor(), "STATUS_ERR_");
         for (const auto& item : split_list(names, ',')) {
           for (int t : packet_types_of(item)) o.refuse[t] = c;
         }
       }},
      {"--ignore",
       [&](auto&, auto& v) {
         for (const auto& item : split_list(v, ',')) {
           for (int t : packet_types_of(item)) o.ignore.insert(t);
         }
       }},
      {"--drop-after-chunks",
       [&](auto& f, auto& v) {
         o.drop_after_chunks = static_cast<int>(integer_in(f, v, 0, 1 << 30));
       }},
      {"--drop-at",
       [&](auto& f, auto& v) {
         const std::string s = lower(v);
         if (s == "begin") {
           o.drop_at_begin = true;
         } else if (s == "finish") {
           // Each stage has a field of its own, so repeated --drop-at flags with different stages
           // add up. A second chunk:K replaces the first.
           o.drop_at_finish = true;
         } else if (s.rfind("chunk:", 0) == 0) {
           // rfind with start position 0 can match only at the beginning, which makes it a prefix
           // test, and 6 is the length of "chunk:". Chunks count from 1, so "chunk:3" means the
           // third one and "chunk:0" is refused. A bare "chunk" is not accepted for this flag.
           o.drop_at_chunk = static_cast<int>(integer_in(f, s.substr(6), 1, 1 << 30));
         } else {
           throw UsageError(f + ": stage must be begin, chunk:K or finish");
         }
       }},
      {"--silent-after-chunks",
       [&](auto& f, auto& v) {
         o.silent_after_chunks = static_cast<int>(integer_in(f, v, 0, 1 << 30));
       }},
      {"--ota-fail",
       [&](auto& f, auto& v) {
         auto [stage, code] = key_value(f, v);
         // The index starts at 1, so "chunk=BUSY" hits the first chunk. The code is read before
         // the stage is looked at, so with both wrong the message is about the code.
         OtaStageFault fault{ota_code(f, code), 1};
         const std::string s = lower(stage);
         if (s == "begin")
           o.ota_fail_begin = fault;
         else if (s == "finish")
           o.ota_fail_finish = fault;
         else if (s == "chunk")
           o.ota_fail_chunk = fault;
         else if (s.rfind("chunk:", 0) == 0) {
           // "chunk:5=BUSY" replaces the preset index with 5. There is one chunk fault in the
           // options, so a later chunk or chunk:K takes the place of an earlier one.
           fault.chunk_index = static_cast<int>(integer_in(f, s.substr(6), 1, 1 << 30));
           o.ota_fail_chunk = fault;
         } else {
           throw UsageError(f + ": stage must be begin, chunk, chunk:K or finish");
         }
       }},
      {"--split",
       [&](auto& f, auto& v) { o.split = static_cast<std::size_t>(integer_in(f, v, 0, 65540)); }},
      {"--announce-units",
       [&](auto& f, auto& v) {
         // The lower bound is 1 because the unit itself is the first announcement; to have no
         // answer at all there is --disc-silent.
         o.announce_units = static_cast<std::uint32_t>(integer_in(f, v, 1, 1000000));
       }},
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::optional<std::string> inline_value;
    // Splits "--flag=value" at the first '=', whereas key_value splits at the last. So
    // "--ota-fail=chunk:5=BUSY" becomes the flag --ota-fail with the value "chunk:5=BUSY", which
    // its handler then cuts into stage and code.
    if (auto eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
      // The value has to be copied out before the next line shortens flag.
      inline_value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    // A switch written with a value, such as "--quiet=1", does not match here. It goes on to the
    // second table, is not found there and ends as an unknown flag, quoted as the user typed it.
    if (auto s = switches.find(flag); s != switches.end() && !inline_value) {
      s->second();
      continue;
    }
    auto h = valued.find(flag);
    if (h == valued.end()) throw UsageError("unknown flag '" + args[i] + "' (see --help)");
    std::string value;
    // The optional tells an empty value from a missing one: "--board-name=" sets an empty name and
    // does not take the next argument.
    if (inline_value) {
      value = *inline_value;
    } else {
      if (i + 1 >= args.size()) throw UsageError(flag + ": missing value");
      // The next argument is consumed whatever it looks like. That lets "--tx-power -5" work, but
      // it also means "--hostname --quiet" stores "--quiet" as the hostname. Moving i on here
      // keeps the loop from reading the value as a flag.
      value = args[++i];
    }
    // The handler gets the flag without its value, so that error messages begin with the bare flag
    // name.
    h->second(flag, value);
  }
  return o;
}

}  // namespace qiro::sim
