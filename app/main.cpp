// qiro-config: creates the bridge, opens the window with the page and runs the GUI loop.
// With --rpc the window is the headless JSON-RPC transport on standard input/output; with
// --browser the page is served to the user's own web browser.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "browser_main.hpp"
#include "html_path.hpp"
#include "log.hpp"
#include "platform/command_line.hpp"
#include "platform/standard_io.hpp"
#include "protocol_bridge/app_info.hpp"
#include "protocol_bridge/operations.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "window/rpc_window.hpp"
#ifdef QIRO_HAS_GTK_WINDOW
#include "window/gtk_window.hpp"
#endif

namespace {

using qiro::app::Json;

constexpr const char* STARTUP_SCRIPT =
    "window.startApp && window.startApp(); window.scanDevices && window.scanDevices();";

// In-flight calls get this long to finish once the window has closed.
constexpr std::chrono::milliseconds SHUTDOWN_GRACE{1000};

constexpr const char* USAGE =
    "Usage: qiro-config [--debug] [--rpc | --automation | --browser [--no-open] [--port N]\n"
    "                   [--listen ADDR]]\n"
    "\n"
    "Finds QIRO units on the local network, connects to one and shows its status, telemetry\n"
    "and logs, changes its settings, runs Zigbee join/leave and updates its firmware.\n"
    "\n"
    "  (no option)    open the desktop window\n"
    "  --rpc          headless mode: JSON-RPC 2.0 on standard input/output, one message per\n"
    "                 line (see README); no window is opened\n"
    "  --debug        debug logging; in the window also the web inspector\n"
    "  --automation   let a WebDriver session (WebKitWebDriver) drive the window\n"
    "  --browser      serve the tool to your own web browser on 127.0.0.1 and open it there;\n"
    "                 the printed address carries the access token; closing the page quits\n"
    "  --no-open      with --browser: only print the address\n"
    "  --port N       with --browser: listen on port N instead of a free one\n"
    "  --listen ADDR  with --browser: listen on this IPv4 address instead of 127.0.0.1 (then\n"
    "                 anyone on that network who has the address can control your units)\n"
    "  --help         show this text\n"
    "  --version      show the version and build identity\n"
    "\n"
    "Settings: $XDG_CONFIG_HOME/QIRO-Config/settings.json. Environment: QIRO_OTA_API_URL,\n"
    "QIRO_CA_BUNDLE.\n";

struct CommandLine {
  bool debug = false;
  bool rpc = false;
  bool automation = false;
  bool help = false;
  bool version = false;
  bool browser = false;
  std::vector<std::string> browser_args;  // --no-open, --port N, --listen ADDR
  std::string unknown;                    // the first argument not understood
};

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine cmd;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--debug") {
      cmd.debug = true;
    } else if (a == "--rpc") {
      cmd.rpc = true;
    } else if (a == "--automation") {
      cmd.automation = true;
    } else if (a == "--help" || a == "-h") {
      cmd.help = true;
    } else if (a == "--version") {
      cmd.version = true;
    } else if (a == "--browser") {
      cmd.browser = true;
    } else if (a == "--no-open") {
      cmd.browser_args.push_back(a);
    } else if ((a == "--port" || a == "--listen") && i + 1 < args.size()) {
      cmd.browser_args.push_back(a);
      cmd.browser_args.push_back(args[++i]);
    } else if (cmd.unknown.empty()) {
      cmd.unknown = a;
    }
  }
  return cmd;
}

void print_version() {
  const Json info = qiro::app::make_app_info(qiro::build_info());
  std::cout << "qiro-config " << info["app_version"].get<std::string>() << " (protocol "
            << info["proto_version"].get<std::string>() << ", firmware "
            << info["min_firmware_version"].get<std::string>() << " or newer)\n";
  if (info["build"].is_object()) {
    const Json& b = info["build"];
    std::cout << "build " << b["commit"].get<std::string>() << " " << b["time"].get<std::string>()
              << " " << b["target"].get<std::string>() << "\n";
  }
}

// Every log line goes to standard error; standard output belongs to the transport.
void set_up_logging(bool debug) {
  spdlog::set_default_logger(spdlog::stderr_color_mt("qiro-config"));
  spdlog::set_level(debug ? spdlog::level::debug : spdlog::level::info);
}

qiro::app::MethodHandler operation_table_for(qiro::app::ProtocolBridge& bridge) {
  return [&bridge](const std::string& method, const Json& params) {
    return qiro::app::OperationTable::instance().call(bridge, method, params);
  };
}

// Each loaded event lets the page start itself and scan for units.
template <class W>
void run_startup_script_on_load(const std::shared_ptr<W>& window) {
  std::weak_ptr<W> weak = window;
  window->add_loaded_handler([weak] {
    auto w = weak.lock();
    if (!w) return;
    w->evaluate_js_reporting(STARTUP_SCRIPT, [](const std::optional<std::string>& error) {
      if (error) {
        qiro::app::module_logger("app")->debug("Failed to initialize UI on window load: {}",
                                               *error);
      } else {
        qiro::app::module_logger("app")->debug("Start-up script evaluated");
      }
    });
  });
}

// Calls still running, or a restart or firmware update under way, do not hold the process:
// it ends without waiting for them (and without destroying what they use).
template <class W>
int leave(int status, W& window, qiro::app::ProtocolBridge& bridge) {
  const bool idle = window.wait_idle(SHUTDOWN_GRACE);
  const bool workers_busy = bridge.get_restart_status().value("in_progress", false) ||
                            bridge.get_ota_progress().value("in_progress", false);
  if (!idle || workers_busy) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

// The application with the given window backend: `make_window(options, handler)` returns
// the window, or nothing when none can be made.
template <class MakeWindow>
int run_app(bool debug, MakeWindow make_window) {
  // 1. The bridge, with its default settings location.
  qiro::app::ProtocolBridge bridge;
  // 2. The page.
  qiro::app::WindowOptions options;
  options.url = qiro::app::get_html_path();
  qiro::app::module_logger("app")->debug("Page: {}", options.url);
  // 3. The window, offering the bridge's operations to the page.
  auto window = make_window(options, operation_table_for(bridge));
  // 4. Without a window there is nothing to run.
  if (!window) throw std::runtime_error("Failed to create webview window");
  // 5. Notifications reach the page through it, without a UI-thread dispatcher.
  bridge.set_window(window);
  // 6. The page starts itself and scans on every load.
  run_startup_script_on_load(window);
  // 7. The GUI loop, until the window closes.
  const int status = window->run(debug);
  return leave(status, *window, bridge);
}

int run_headless(bool debug) {
  const int protocol_fd = qiro::app::take_protocol_output();
  return run_app(debug, [protocol_fd](const qiro::app::WindowOptions& options,
                                      qiro::app::MethodHandler handler) {
    return std::make_shared<qiro::app::RpcWindow>(options, std::move(handler),
                                                  qiro::app::protocol_input(), protocol_fd);
  });
}

// The page served over HTTP to the user's own browser.
int run_browser(const CommandLine& cmd) {
  qiro::app::BrowserArgs browser;
  if (auto error = qiro::app::parse_browser_args(cmd.browser_args, browser)) {
    throw std::invalid_argument(*error);
  }
  return run_app(cmd.debug, [&browser](const qiro::app::WindowOptions& options,
                                       qiro::app::MethodHandler handler) {
    return qiro::app::open_browser_window(options, std::move(handler), browser);
  });
}

int run_window(const CommandLine& cmd) {
#ifdef QIRO_HAS_GTK_WINDOW
  return run_app(
      cmd.debug, [&cmd](const qiro::app::WindowOptions& options, qiro::app::MethodHandler handler) {
        qiro::app::DesktopWindowSettings settings;
        settings.operations = qiro::app::OperationTable::instance().names();
        settings.debug = cmd.debug;
        settings.automation = cmd.automation;
        settings.app_version = qiro::app::make_app_info(std::nullopt)["app_version"];
        return qiro::app::DesktopWindow::create(options, std::move(handler), std::move(settings));
      });
#else
  // A build without the desktop window (Windows) shows the page in the user's browser.
  return run_browser(cmd);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLine cmd = parse_command_line(qiro::app::command_line_arguments(argc, argv));
  if (cmd.help) {
    std::cout << USAGE;
    return 0;
  }
  if (cmd.version) {
    print_version();
    return 0;
  }
  if (!cmd.unknown.empty()) {
    std::cerr << "qiro-config: unknown argument '" << cmd.unknown << "'\n\n" << USAGE;
    return 2;
  }
  set_up_logging(cmd.debug);
  try {
    if (cmd.browser) return run_browser(cmd);
    return cmd.rpc ? run_headless(cmd.debug) : run_window(cmd);
  } catch (const std::exception& e) {
    std::cerr << "qiro-config: " << e.what() << "\n";
    if (!cmd.rpc && !cmd.browser) {
      std::cerr << "No window could be opened (is a graphical session available, with DISPLAY "
                   "or WAYLAND_DISPLAY set?). Use `qiro-config --rpc` for the headless mode.\n";
    }
    return 1;
  }
}
