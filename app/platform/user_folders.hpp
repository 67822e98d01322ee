// The per-user folders and environment settings that choose where the settings file lives,
// and opening files by their full (Unicode) path.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>

namespace qiro::app {

// The value of an environment variable as a path when it is set and not empty.
std::optional<std::filesystem::path> environment_path(const char* name);

// The user's home folder (the current folder when none can be found).
std::filesystem::path home_folder();

// The folder that holds per-user application settings: %APPDATA% (else
// <home>/AppData/Roaming) on Windows, <home>/Library/Application Support on macOS, and
// $XDG_CONFIG_HOME (else <home>/.config) elsewhere.
std::filesystem::path settings_base_folder();

// Opens a file in binary mode for reading or for writing (created or truncated); null with
// errno set on failure.
std::FILE* open_binary_file(const std::filesystem::path& path, bool for_writing);

// Creates a new file in binary mode for writing; fails (null, errno set) when anything, a
// symlink included, is in its place.
std::FILE* create_new_binary_file(const std::filesystem::path& path);

}  // namespace qiro::app
