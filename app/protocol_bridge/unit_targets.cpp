#include "protocol_bridge/unit_targets.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "protocol_bridge/api_result.hpp"

namespace qiro::app {

using Json = nlohmann::ordered_json;

bool is_valid_target(const Json& target) {
  if (!target.is_object()) return false;
  auto ip = target.find("ip");
  if (ip == target.end() || !ip->is_string() || ip->get_ref<const std::string&>().empty())
    return false;
  auto port = target.find("port");
  if (port == target.end() || !port->is_number_integer()) return false;
  if (port->is_number_unsigned()) {
    const auto value = port->get<std::uint64_t>();
    return value >= 1 && value <= 65535;
  }
  const auto value = port->get<std::int64_t>();
  return value >= 1 && value <= 65535;
}

bool is_absent_or_empty(const Json& targets) {
  return targets.is_null() ||
         ((targets.is_array() || targets.is_object() || targets.is_string()) && targets.empty());
}

std::string target_text(const std::string& ip, int port) {
  return ip + ":" + std::to_string(port);
}

std::optional<Json> unit_list_refusal(const Json& units) {
  if (is_absent_or_empty(units)) return api_error(601, "No unit selected");
  if (!units.is_array()) return api_error(602, "Invalid unit list");
  std::set<std::pair<std::string, int>> seen;
  for (const Json& unit : units) {
    if (!is_valid_target(unit)) return api_error(602, "Invalid unit list");
    const std::string ip = unit["ip"].get<std::string>();
    const int port = unit["port"].get<int>();
    if (!seen.insert({ip, port}).second) {
      return api_error(603, "Unit listed twice: " + target_text(ip, port));
    }
  }
  return std::nullopt;
}

}  // namespace qiro::app
