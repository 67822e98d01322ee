#include "browser_main.hpp"

#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>

#include "html_path.hpp"
#include "log.hpp"
#include "platform/browser_open.hpp"
#include "protocol_bridge/operations.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "qiro/ipv4.hpp"
#include "window/browser_window.hpp"
#include "window_session.hpp"

namespace qiro::app {
namespace {

// In-flight page calls get this long to finish once the window has closed.
constexpr std::chrono::milliseconds SHUTDOWN_GRACE{1000};

volatile std::sig_atomic_t stop_signal = 0;

extern "C" void on_stop_signal(int) {
  stop_signal = 1;
}

}  // namespace

std::optional<std::string> parse_browser_args(const std::vector<std::string>& args,
                                              BrowserArgs& out) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--no-open") {
      out.open = false;
    } else if (a == "--port" || a == "--listen") {
      if (i + 1 >= args.size()) return a + " needs a value";
      const std::string& value = args[++i];
      if (a == "--port") {
        std::size_t used = 0;
        int port = -1;
        try {
          port = std::stoi(value, &used);
        } catch (const std::exception&) {
          used = 0;
        }
        if (used != value.size() || port < 0 || port > 65535) {
          return "--port must be a number from 0 to 65535, got " + value;
        }
        out.port = port;
      } else {
        // Only the four-part dotted form: it is also what the Host header is checked against.
        const auto bytes = qiro::parse_ipv4(value);
        const bool dotted = std::count(value.begin(), value.end(), '.') == 3;
        if (!bytes || !dotted) return "--listen must be an IPv4 address, got " + value;
        out.listen_address = std::to_string((*bytes)[0]) + "." + std::to_string((*bytes)[1]) + "." +
                             std::to_string((*bytes)[2]) + "." + std::to_string((*bytes)[3]);
      }
    }
  }
  return std::nullopt;
}

int run_browser(const std::vector<std::string>& args, bool debug) {
  auto log = module_logger("app");
  BrowserArgs options;
  if (auto error = parse_browser_args(args, options)) {
    std::cerr << "qiro-config: " << *error << "\n";
    return 2;
  }
  // Ctrl+C in the terminal ends the run like closing the page, so the upload folder goes too.
  std::signal(SIGINT, on_stop_signal);
  std::signal(SIGTERM, on_stop_signal);

  // The bridge, with its default settings location.
  ProtocolBridge bridge;

  // The window: the page's folder served over HTTP.
  WindowOptions window_options;
  window_options.url = get_html_path();
  BrowserOptions browser;
  browser.listen_address = options.listen_address;
  browser.port = options.port;
  browser.web_root = std::filesystem::path(window_options.url).parent_path();
  browser.stop_requested = [] { return stop_signal != 0; };
  std::shared_ptr<BrowserWindow> window;
  try {
    window = std::make_shared<BrowserWindow>(
        window_options, browser, [&bridge](const std::string& method, const Json& params) {
          return OperationTable::instance().call(bridge, method, params);
        });
  } catch (const std::exception& e) {
    std::cerr << "qiro-config: " << e.what() << "\n";
    return 1;
  }
  if (options.listen_address.rfind("127.", 0) != 0) {
    log->warn(
        "Listening on {}: anyone on that network who has the address below, token "
        "included, can control your units",
        options.listen_address);
  }

  // Notifications reach the page through it, without a UI-thread dispatcher, and each page
  // that loads starts itself.
  bridge.set_window(window);
  start_page_on_each_load(window);

  // The address, token included, goes to the terminal only.
  std::cout << "QIRO Config is running at\n  " << window->url()
            << "\nOpen it in your browser; close the page (or press Ctrl+C) to quit." << std::endl;
  if (options.open) {
    if (auto error = open_in_browser(window->url())) {
      log->warn("Could not open the browser ({}); open the address above yourself", *error);
    }
  }

  const int status = window->run(debug);
  return finish_session(bridge, window->wait_idle(SHUTDOWN_GRACE), status);
}

}  // namespace qiro::app
