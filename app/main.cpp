// qiro-config: creates the bridge, opens the window with the page and runs the GUI loop.
// With --rpc the window is the headless JSON-RPC transport on standard input/output.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "html_path.hpp"
#include "log.hpp"
#include "platform/command_line.hpp"
#include "platform/standard_io.hpp"
#include "protocol_bridge/operations.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "window/rpc_window.hpp"

namespace {

using qiro::app::Json;

constexpr const char* STARTUP_SCRIPT =
    "window.startApp && window.startApp(); window.scanDevices && window.scanDevices();";

// In-flight requests get this long to finish once the input has ended.
constexpr std::chrono::milliseconds SHUTDOWN_GRACE{1000};

bool has_flag(const std::vector<std::string>& args, const std::string& flag) {
  for (const auto& a : args) {
    if (a == flag) return true;
  }
  return false;
}

// Every log line goes to standard error; standard output belongs to the transport.
void set_up_logging(bool debug) {
  spdlog::set_default_logger(spdlog::stderr_color_mt("qiro-config"));
  spdlog::set_level(debug ? spdlog::level::debug : spdlog::level::info);
}

int run_headless(bool debug) {
  const int protocol_fd = qiro::app::take_protocol_output();

  // The bridge, with its default settings location.
  qiro::app::ProtocolBridge bridge;

  // The window: the JSON-RPC transport serving the operation table.
  qiro::app::WindowOptions options;
  options.url = qiro::app::get_html_path();
  auto window = std::make_shared<qiro::app::RpcWindow>(
      options,
      [&bridge](const std::string& method, const Json& params) {
        return qiro::app::OperationTable::instance().call(bridge, method, params);
      },
      qiro::app::protocol_input(), protocol_fd);

  // Notifications reach the page through it, without a UI-thread dispatcher.
  bridge.set_window(window);

  // Each loaded event lets the page start itself and scan for units.
  std::weak_ptr<qiro::app::RpcWindow> weak = window;
  window->add_loaded_handler([weak] {
    auto w = weak.lock();
    if (!w) return;
    try {
      w->evaluate_js(STARTUP_SCRIPT);
    } catch (const qiro::app::WebViewError& e) {
      qiro::app::module_logger("app")->debug("Failed to initialize UI on window load: {}",
                                             e.what());
    }
  });

  // Serve until the input ends.
  const int status = window->run(debug);
  // Requests still running, or a restart or firmware update under way, do not hold the
  // process: it ends without waiting for them.
  const bool idle = window->wait_idle(SHUTDOWN_GRACE);
  const bool workers_busy = bridge.get_restart_status().value("in_progress", false) ||
                            bridge.get_ota_progress().value("in_progress", false);
  if (!idle || workers_busy) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = qiro::app::command_line_arguments(argc, argv);
  const bool debug = has_flag(args, "--debug");
  set_up_logging(debug);

  if (!has_flag(args, "--rpc")) {
    std::cerr << "qiro-config: the window backend is not built yet.\n"
                 "Run `qiro-config --rpc` for the headless mode (JSON-RPC 2.0 on standard "
                 "input/output).\n";
    return 2;
  }
  return run_headless(debug);
}
