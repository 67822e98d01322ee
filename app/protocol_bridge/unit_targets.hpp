// The units a request names for work on units other than the connected one (Zigbee actions,
// batch updates, a setting applied to many): each an object with an "ip" text and a "port".
#pragma once

#include <nlohmann/json.hpp>

namespace qiro::app {

// A target names a unit by a non-empty "ip" text and an integral "port" of 1..65535
// (a JSON boolean or a number with a fraction is not an integer).
bool is_valid_target(const nlohmann::ordered_json& target);

// Null, or an empty list, object or text: no unit named at all.
bool is_absent_or_empty(const nlohmann::ordered_json& targets);

}  // namespace qiro::app
