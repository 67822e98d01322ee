// qiro-config: creates the bridge, opens the window with the page and runs the GUI loop.
// With --rpc the window is the headless JSON-RPC transport on standard input/output; with
// --browser the page is served to the user's own web browser.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "app_options.hpp"
#include "browser_main.hpp"
#include "html_path.hpp"
#include "log.hpp"
#include "platform/command_line.hpp"
#include "platform/console.hpp"
#include "platform/standard_io.hpp"
#include "protocol_bridge/app_info.hpp"
#include "protocol_bridge/operations.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "window/rpc/rpc_window.hpp"
#ifdef QIRO_HAS_GTK_WINDOW
#include "window/gtk/desktop_window.hpp"
#endif

namespace {

using qiro::app::Json;

constexpr const char* STARTUP_SCRIPT =
    "window.startApp && window.startApp(); window.scanDevices && window.scanDevices();";

// In-flight calls get this long to finish once the window has closed.
constexpr std::chrono::milliseconds SHUTDOWN_GRACE{1000};

// The options and help of this build: with or without the desktop window, and where its
// settings and documentation are.
qiro::app::AppPlatform this_platform() {
  qiro::app::AppPlatform platform;
#ifdef QIRO_HAS_GTK_WINDOW
  platform.desktop_window = true;
#else
  platform.desktop_window = false;
#endif
#ifdef _WIN32
  platform.settings_location = "%APPDATA%\\QIRO-Config\\settings.json";
  platform.documentation = "See README.txt beside qiro-config.exe for the details.";
#elif defined(__APPLE__)
  platform.settings_location = "~/Library/Application Support/QIRO-Config/settings.json";
#endif
  return platform;
}

#ifdef _WIN32
constexpr bool WINDOWS = true;
#else
constexpr bool WINDOWS = false;
#endif

// A program without its page (run from inside the ZIP, copied alone, a broken installation)
// has nothing to show; the message says how to mend that.
struct MissingPage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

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
    // What must not outlive the run goes all the same: uploaded images, the launch file.
    window.remove_private_files();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

// The application with the given window backend: `make_window(options, handler)` returns
// the window, or nothing when none can be made.
template <class MakeWindow>
int run_app(bool debug, bool needs_page, MakeWindow make_window) {
  // 1. The page, which every mode but the headless one shows.
  qiro::app::WindowOptions options;
  if (auto page = qiro::app::get_html_path()) {
    options.url = *page;
    qiro::app::module_logger("app")->debug("Page: {}", options.url);
  } else if (needs_page) {
    throw MissingPage(qiro::app::missing_page_message(qiro::app::executable_dir(), WINDOWS));
  }
  // 2. The bridge, with its default settings location.
  qiro::app::ProtocolBridge bridge;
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
  return run_app(
      debug, false,
      [protocol_fd](const qiro::app::WindowOptions& options, qiro::app::MethodHandler handler) {
        return std::make_shared<qiro::app::RpcWindow>(options, std::move(handler),
                                                      qiro::app::protocol_input(), protocol_fd);
      });
}

// The page served over HTTP to the user's own browser.
int run_browser(const qiro::app::AppOptions& app) {
  return run_app(app.debug, true,
                 [&app](const qiro::app::WindowOptions& options, qiro::app::MethodHandler handler) {
                   return qiro::app::open_browser_window(options, std::move(handler), app.browser);
                 });
}

int run_window(const qiro::app::AppOptions& app) {
#ifdef QIRO_HAS_GTK_WINDOW
  return run_app(app.debug, true,
                 [&app](const qiro::app::WindowOptions& options, qiro::app::MethodHandler handler) {
                   qiro::app::DesktopWindowSettings settings;
                   settings.operations = qiro::app::OperationTable::instance().names();
                   settings.debug = app.debug;
                   settings.automation = app.automation;
                   settings.app_version = qiro::app::make_app_info(std::nullopt)["app_version"];
                   return qiro::app::DesktopWindow::create(options, std::move(handler),
                                                           std::move(settings));
                 });
#else
  // A build without the desktop window shows the page in the user's browser.
  return run_browser(app);
#endif
}

int run(const qiro::app::AppOptions& app) {
  try {
    switch (app.mode) {
      case qiro::app::AppOptions::Mode::rpc:
        return run_headless(app.debug);
      case qiro::app::AppOptions::Mode::browser:
        return run_browser(app);
      case qiro::app::AppOptions::Mode::window:
        break;
    }
    return run_window(app);
  } catch (const MissingPage& e) {
    std::cerr << "qiro-config: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "qiro-config: " << e.what() << "\n";
    if (app.mode == qiro::app::AppOptions::Mode::window) {
      std::cerr << "No window could be opened (is a graphical session available, with DISPLAY "
                   "or WAYLAND_DISPLAY set?). Use `qiro-config --rpc` for the headless mode.\n";
    }
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const qiro::app::AppPlatform platform = this_platform();
  const qiro::app::ParsedOptions parsed =
      qiro::app::parse_app_options(qiro::app::command_line_arguments(argc, argv), platform);
  const qiro::app::AppOptions& options = parsed.options;
  if (options.help) {
    std::cout << qiro::app::usage_text(platform);
    return 0;
  }
  if (options.version) {
    std::cout << qiro::app::version_text("qiro-config");
    return 0;
  }
  if (parsed.error) {
    std::cerr << "qiro-config: " << *parsed.error
              << "\nRun 'qiro-config --help' for the options.\n";
    return 2;
  }
  set_up_logging(options.debug);
  const int status = run(options);
  // Started by double-click, the console would close with the reason on it.
  if (status != 0) qiro::app::hold_console_until_key();
  return status;
}
