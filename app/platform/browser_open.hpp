// Opens an address, or an HTML file, in the user's default web browser: xdg-open on Linux,
// open on macOS, the shell's default handler on Windows.
#pragma once

#include <optional>
#include <string>

namespace qiro::app {

// Starts the browser on `url` (an address or a file's path) without waiting for it, and
// returns nothing when the launcher was started, else the reason it could not be. What it is
// given ends up on a command line that every local user can read: never a secret.
std::optional<std::string> open_in_browser(const std::string& url);

}  // namespace qiro::app
