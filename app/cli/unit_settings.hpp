// UnitSettings: the changes `qiro set` makes, read from its key=value words (hostname, mode,
// master-ip, tx-power, role) and checked whole before any unit is contacted.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qiro::cli {

struct UnitSettings {
  std::optional<std::string> hostname;   // trimmed
  std::optional<int> mode;               // the bridge's mode argument: 0 local, 1 remote
  std::optional<std::string> master_ip;  // a dotted quad
  std::optional<int> tx_power;           // dBm, -30 to 30
  std::optional<int> role;               // the bridge's role argument: 0 coordinator, 1 router

  bool operator==(const UnitSettings&) const = default;
};

// The keys `qiro set` takes, in the order they are applied.
inline const std::vector<std::string> SETTING_KEYS{"hostname", "mode", "master-ip", "tx-power",
                                                   "role"};

// Reads the pairs. Throws std::invalid_argument with a one-line message naming the pair and
// what is wrong: no '=', an unknown or repeated key, a value out of its range.
UnitSettings parse_unit_settings(const std::vector<std::string>& pairs);

}  // namespace qiro::cli
