#include "qiro/build_info.hpp"

// The generated unit exists only in builds that record their identity; its include folder
// is given to this file alone, so a change of commit rebuilds nothing else.
#if __has_include("qiro_build_info_data.hpp")
#include "qiro_build_info_data.hpp"
#define QIRO_HAS_BUILD_INFO 1
#endif

namespace qiro {

std::optional<BuildInfo> build_info() {
#ifdef QIRO_HAS_BUILD_INFO
  return BuildInfo{build_data::COMMIT, build_data::TIME, build_data::TARGET};
#else
  return std::nullopt;
#endif
}

}  // namespace qiro
