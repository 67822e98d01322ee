#include "cli/unit_settings.hpp"

#include <charconv>
#include <set>
#include <stdexcept>

#include "qiro/ipv4.hpp"
#include "qiro/scan_targets.hpp"
#include "qiro/utf8.hpp"

namespace qiro::cli {

namespace {

// The longest hostname a unit stores, in characters.
constexpr std::size_t MAX_HOSTNAME_CHARACTERS = 31;
constexpr int MIN_TX_POWER = -30;
constexpr int MAX_TX_POWER = 30;

[[noreturn]] void refuse(const std::string& pair, const std::string& why) {
  throw std::invalid_argument("invalid setting '" + pair + "': " + why);
}

int integer_value(const std::string& pair, const std::string& value) {
  int number = 0;
  const char* end = value.data() + value.size();
  const auto [stop, error] = std::from_chars(value.data(), end, number);
  if (value.empty() || error != std::errc() || stop != end) refuse(pair, "expected an integer");
  return number;
}

// The position of the value among the choices (the bridge's argument for it).
int choice(const std::string& pair, const std::string& value,
           const std::vector<std::string>& choices) {
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (value == choices[i]) return static_cast<int>(i);
  }
  refuse(pair, "expected " + choices[0] + " or " + choices[1]);
}

}  // namespace

UnitSettings parse_unit_settings(const std::vector<std::string>& pairs) {
  UnitSettings settings;
  std::set<std::string> seen;
  for (const std::string& pair : pairs) {
    const auto equals = pair.find('=');
    if (equals == std::string::npos) refuse(pair, "expected KEY=VALUE");
    const std::string key = pair.substr(0, equals);
    const std::string value = pair.substr(equals + 1);
    if (!seen.insert(key).second) refuse(pair, "'" + key + "' is given more than once");

    if (key == "hostname") {
      const std::string name(qiro::trimmed(value));
      if (qiro::utf8_length(name) > MAX_HOSTNAME_CHARACTERS) {
        refuse(pair, "a hostname has at most 31 characters");
      }
      settings.hostname = name;
    } else if (key == "mode") {
      settings.mode = choice(pair, value, {"local", "remote"});
    } else if (key == "master-ip") {
      if (!qiro::parse_ipv4(value, qiro::Ipv4Syntax::dotted_quad)) {
        refuse(pair, "expected an IPv4 address such as 192.168.1.10");
      }
      settings.master_ip = value;
    } else if (key == "tx-power") {
      const int dbm = integer_value(pair, value);
      if (dbm < MIN_TX_POWER || dbm > MAX_TX_POWER) refuse(pair, "expected -30 to 30 (dBm)");
      settings.tx_power = dbm;
    } else if (key == "role") {
      settings.role = choice(pair, value, {"coordinator", "router"});
    } else {
      refuse(pair, "unknown key '" + key + "' (keys: hostname, mode, master-ip, tx-power, role)");
    }
  }
  if (pairs.empty()) throw std::invalid_argument("no setting given (KEY=VALUE)");
  return settings;
}

}  // namespace qiro::cli
