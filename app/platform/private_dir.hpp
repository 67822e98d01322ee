// A fresh folder in the system's temporary location that only the current user can enter,
// for files the application keeps for the length of a run.
#pragma once

#include <filesystem>
#include <string>

namespace qiro::app {

// Creates the folder with a unique name starting with `prefix`. Throws std::system_error.
std::filesystem::path make_private_temp_dir(const std::string& prefix);

}  // namespace qiro::app
