// The browser mode of qiro-config (--browser): the page served on loopback to the user's own
// web browser instead of a desktop window.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_options.hpp"
#include "window/browser/browser_window.hpp"

namespace qiro::app {

// Makes the browser window for the page of `options`, prints its address (token included)
// to standard output and, unless told not to, opens the default browser on a launch file
// that only the user can read and that leads to that address. Ctrl+C ends the
// window's run like closing the page. Throws std::runtime_error when it cannot listen.
//
// QIRO_PAGE_DIR, when set, names another page folder to serve (development and tests).
std::shared_ptr<BrowserWindow> open_browser_window(const WindowOptions& options,
                                                   MethodHandler handler, const BrowserArgs& args);

}  // namespace qiro::app
