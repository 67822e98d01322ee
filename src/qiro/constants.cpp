/*
 * Turns packed versions, version strings, enumeration values and an environment setting into the
 * text and decisions the rest of the program uses. Firmware strings are parsed into three numbers,
 * which are then compared with the minimum version. Enumeration names are filled in from the
 * schema's descriptors on first lookup and shared by later lookups.
 */
#include "qiro/constants.hpp"

#include <cctype>
#include <cstdlib>
#include <limits>

namespace qiro {

// 0x000905 gives "0.9.5", while a bare 9 gives "0.9.0". Bits above the lowest 24 are ignored.
std::string format_proto_version(std::uint64_t v) {
  if (v > 255) {
    return std::to_string((v >> 16) & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) + "." +
           std::to_string(v & 0xFF);
  }
  return "0." + std::to_string(v) + ".0";
}

namespace {

bool is_space(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads a run of decimal digits at pos; saturates at the largest 64-bit value.
bool read_number(std::string_view s, std::size_t& pos, std::uint64_t& out) {
  const std::size_t start = pos;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  while (pos < s.size() && is_digit(s[pos])) {
    const auto digit = static_cast<std::uint64_t>(s[pos] - '0');
    // The bound is tested before multiplying, so the product cannot wrap. Once at the maximum,
    // value exceeds the bound for any further digit and stays there.
    value = (value > (kMax - digit) / 10) ? kMax : value * 10 + digit;
    ++pos;
  }
  out = value;
  return pos > start;
}

}  // namespace

// Matches v?(\d+)\.(\d+)(?:\.(\d+))? at the start of the trimmed text.
std::optional<FirmwareVersion> parse_firmware_version(std::string_view version) {
  while (!version.empty() && is_space(version.front())) version.remove_prefix(1);
  while (!version.empty() && is_space(version.back())) version.remove_suffix(1);
  std::size_t pos = 0;
  if (pos < version.size() && version[pos] == 'v') ++pos;
  FirmwareVersion v;
  if (!read_number(version, pos, v.major)) return std::nullopt;
  if (pos >= version.size() || version[pos] != '.') return std::nullopt;
  ++pos;
  if (!read_number(version, pos, v.minor)) return std::nullopt;
  // The dot is consumed only when a digit follows, so "1.2.x" yields 1.2.0 instead of failing.
  if (pos + 1 < version.size() && version[pos] == '.' && is_digit(version[pos + 1])) {
    ++pos;
    read_number(version, pos, v.patch);
  }
  return v;
}

bool firmware_update_required(std::string_view version) {
  const auto parsed = parse_firmware_version(version);
  // "1.0" parses as 1.0.0 and needs the update; "1.0.1-rc1" parses as 1.0.1 and does not.
  return parsed && *parsed < MIN_FIRMWARE_VERSION;
}

const std::map<int, std::string>& EnumNameTable::rows() const {
  // call_once lets several threads make the first lookup together. The descriptor is fetched here,
  // not while the global tables are being constructed.
  std::call_once(built_, [this] {
    const auto* descriptor = descriptor_();
    for (int i = 0; i < descriptor->value_count(); ++i) {
      const auto* value = descriptor->value(i);
      std::string name = value->name();
      if (name.rfind(prefix_, 0) == 0) name.erase(0, prefix_.size());
      if (lower_case_) {
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      // emplace keeps the first name when two names share a number.
      rows_.emplace(value->number(), std::move(name));
    }
  });
  return rows_;
}

std::optional<std::string> EnumNameTable::find(int value) const {
  const auto& table = rows();
  const auto it = table.find(value);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

const EnumNameTable NETWORK_STATE_NAMES{&NetworkState_descriptor, "NET_STATE_", false};
const EnumNameTable TCLK_STATE_NAMES{&TclkState_descriptor, "TCLK_STATE_", true};
const EnumNameTable TUNNEL_CLIENT_STATE_NAMES{&TunnelClientState_descriptor, "TUNNEL_CLIENT_",
                                              false};
const EnumNameTable IP_ASSIGNMENT_MODE_NAMES{&IpAssignmentMode_descriptor, "IP_MODE_", false};

std::string ota_api_url() {
  if (const char* env = std::getenv("QIRO_OTA_API_URL"); env != nullptr && *env != '\0') {
    return env;
  }
  return std::string(ORNIKAL_OTA_API_URL);
}

}  // namespace qiro
