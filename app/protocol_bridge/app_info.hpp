// The application information the page shows in its About view: app version, protocol
// version, build identity (or null) and the oldest supported firmware.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "qiro/build_info.hpp"

namespace qiro::app {

// get_app_info's answer for a build with the given identity.
nlohmann::ordered_json make_app_info(const std::optional<qiro::BuildInfo>& build);

// What `PROGRAM --version` prints for this build: the program and its versions, then the
// build identity on a second line when the build has one. Ends in a line break.
std::string version_text(const std::string& program);

}  // namespace qiro::app
