// BuildInfo: where this build came from (commit, build time in UTC, target platform), as
// recorded by scripts/write_build_info for release and package builds. A build made
// straight from a source checkout has none.
#pragma once

#include <optional>
#include <string>

namespace qiro {

struct BuildInfo {
  std::string commit;  // full 40-hex commit id
  std::string time;    // YYYY-MM-DDTHH:MM:SSZ
  std::string target;  // e.g. "Linux x64"

  bool operator==(const BuildInfo&) const = default;
};

// The identity of this build, or nothing when the build recorded none.
std::optional<BuildInfo> build_info();

}  // namespace qiro
