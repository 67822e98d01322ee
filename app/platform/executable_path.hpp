// Where the running program's executable lies, for finding the files shipped beside it.
#pragma once

#include <filesystem>
#include <optional>

namespace qiro::app {

// The executable's full path, or nothing when the system cannot tell.
std::optional<std::filesystem::path> executable_path();

}  // namespace qiro::app
