#include "browser_main.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "log.hpp"
#include "platform/browser_open.hpp"
#include "platform/utf8_path.hpp"
#include "window/browser/browser_access.hpp"

namespace qiro::app {
namespace {

volatile std::sig_atomic_t stop_signal = 0;

extern "C" void on_stop_signal(int) {
  stop_signal = 1;
}

}  // namespace

std::shared_ptr<BrowserWindow> open_browser_window(const WindowOptions& options,
                                                   MethodHandler handler, const BrowserArgs& args) {
  auto log = module_logger("app");
  BrowserOptions browser;
  browser.listen_address = args.listen_address;
  browser.port = args.port;
  const char* page_dir = std::getenv("QIRO_PAGE_DIR");
  browser.web_root =
      page_dir && *page_dir ? path_from_utf8(page_dir) : path_from_utf8(options.url).parent_path();
  // Ctrl+C in the terminal ends the run like closing the page, so the upload folder goes too.
  std::signal(SIGINT, on_stop_signal);
  std::signal(SIGTERM, on_stop_signal);
  browser.stop_requested = [] { return stop_signal != 0; };

  auto window = std::make_shared<BrowserWindow>(options, browser, std::move(handler));
  if (!is_loopback(args.listen_address)) {
    log->warn(
        "Listening on {}: anyone on that network who has the address below, token included, "
        "can control your units",
        args.listen_address);
  }
  // The address, token included, goes to the terminal and (below) into the launch file that
  // only the user can read; never onto a command line.
  std::cout << "QIRO Config is running at\n  " << window->url()
            << "\nOpen it in your browser; close the page (or press Ctrl+C) to quit." << std::endl;
  if (!args.open) return window;

  // The browser is started on a file only the user can read, which sends it on to the
  // address: a command line, the launcher's and the browser's, is readable by every local user.
  std::unique_ptr<LaunchFile> launch;
  try {
    launch = std::make_unique<LaunchFile>(window->url());
  } catch (const std::exception& e) {
    log->warn("Could not write the launch page ({}); open the address above yourself", e.what());
    return window;
  }
  if (auto error = open_in_browser(utf8_from_path(launch->path()))) {
    log->warn("Could not open the browser ({}); open the address above yourself", *error);
  }
  window->adopt_launch_file(std::move(launch));
  return window;
}

}  // namespace qiro::app
