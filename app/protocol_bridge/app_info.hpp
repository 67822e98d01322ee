// The application information the page shows in its About view: app version, protocol
// version, build identity (or null) and the oldest supported firmware.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "qiro/build_info.hpp"

namespace qiro::app {

// get_app_info's answer for a build with the given identity.
nlohmann::ordered_json make_app_info(const std::optional<qiro::BuildInfo>& build);

}  // namespace qiro::app
