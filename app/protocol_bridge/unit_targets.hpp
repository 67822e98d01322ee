// The units a request names for work on units other than the connected one (Zigbee actions,
// batch updates, a setting applied to many): each an object with an "ip" text and a "port".
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qiro::app {

// A target names a unit by a non-empty "ip" text and an integral "port" of 1..65535
// (a JSON boolean or a number with a fraction is not an integer).
bool is_valid_target(const nlohmann::ordered_json& target);

// Null, or an empty list, object or text: no unit named at all.
bool is_absent_or_empty(const nlohmann::ordered_json& targets);

// A unit's address as messages name it: "ip:port".
std::string target_text(const std::string& ip, int port);

// The numbered refusal of a list of units to work on: none named (601), not a list or an
// entry that is no target (602), a unit named twice (603). Nothing when the list is good.
std::optional<nlohmann::ordered_json> unit_list_refusal(const nlohmann::ordered_json& units);

}  // namespace qiro::app
