// The largest firmware image this tool takes from any source: the update service, a file on
// disk, an upload to the browser window. No unit model has a storage slot near this size.
#pragma once

#include <cstddef>

namespace qiro {

inline constexpr std::size_t MAX_FIRMWARE_IMAGE_BYTES = 4 * 1024 * 1024;

}  // namespace qiro
