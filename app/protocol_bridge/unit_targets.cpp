#include "protocol_bridge/unit_targets.hpp"

#include <cstdint>
#include <string>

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

}  // namespace qiro::app
