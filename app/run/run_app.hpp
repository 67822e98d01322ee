// How a program runs the bridge behind a window until the window closes: the bridge with
// its default settings, the window offering the operation table, the page's start-up script
// on every load, and a leave that does not wait for work still under way. qiro-config runs
// every window backend through it, and `qiro rpc` the headless one (run_headless.hpp).
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "log.hpp"
#include "protocol_bridge/operations.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "window/page_call.hpp"
#include "window/window.hpp"

namespace qiro::app {

inline constexpr const char* STARTUP_SCRIPT =
    "window.startApp && window.startApp(); window.scanDevices && window.scanDevices();";

// In-flight calls get this long to finish once the window has closed.
inline constexpr std::chrono::milliseconds SHUTDOWN_GRACE{1000};

inline MethodHandler operation_table_for(ProtocolBridge& bridge) {
  return [&bridge](const std::string& method, const Json& params) {
    return OperationTable::instance().call(bridge, method, params);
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
        module_logger("app")->debug("Failed to initialize UI on window load: {}", *error);
      } else {
        module_logger("app")->debug("Start-up script evaluated");
      }
    });
  });
}

// Calls still running, or a restart or firmware update under way, do not hold the process:
// it ends without waiting for them (and without destroying what they use).
template <class W>
int leave(int status, W& window, ProtocolBridge& bridge) {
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

// The application with the window `make_window(options, handler)` returns (nothing when none
// can be made: std::runtime_error), until the window closes. Returns the exit status.
template <class MakeWindow>
int run_app(const WindowOptions& options, bool debug, MakeWindow make_window) {
  // 1. The bridge, with its default settings location.
  ProtocolBridge bridge;
  // 2. The window, offering the bridge's operations to the page.
  auto window = make_window(options, operation_table_for(bridge));
  // 3. Without a window there is nothing to run.
  if (!window) throw std::runtime_error("Failed to create webview window");
  // 4. Notifications reach the page through it, without a UI-thread dispatcher.
  bridge.set_window(window);
  // 5. The page starts itself and scans on every load.
  run_startup_script_on_load(window);
  // 6. The GUI loop, until the window closes.
  const int status = window->run(debug);
  return leave(status, *window, bridge);
}

}  // namespace qiro::app
