// Opens an address in the user's default web browser: xdg-open on Linux, open on macOS,
// the shell's default handler on Windows.
#pragma once

#include <optional>
#include <string>

namespace qiro::app {

// Starts the browser on `url` without waiting for it. Returns nothing when the launcher was
// started, else the reason it could not be.
std::optional<std::string> open_in_browser(const std::string& url);

}  // namespace qiro::app
