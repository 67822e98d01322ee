// qiro-config: creates the bridge, opens the window with the page and runs the GUI loop.
// With --rpc the window is the headless JSON-RPC transport on standard input/output; with
// --browser the page is served to the user's own web browser.
#include <unistd.h>

#include <csignal>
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
#include "protocol_bridge/operations.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "window/rpc_window.hpp"
#include "window_session.hpp"

namespace {

using qiro::app::Json;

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

// Keeps the original standard output for the protocol and points descriptor 1 at standard
// error, so that nothing else written to stdout can corrupt the message stream.
int take_protocol_output() {
  int protocol_fd = ::dup(STDOUT_FILENO);
  if (protocol_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    throw std::runtime_error("Cannot set up the protocol output");
  }
  return protocol_fd;
}

int run_headless(bool debug) {
  std::signal(SIGPIPE, SIG_IGN);
  const int protocol_fd = take_protocol_output();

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
      STDIN_FILENO, protocol_fd);

  // Notifications reach the page through it, without a UI-thread dispatcher.
  bridge.set_window(window);

  // Each loaded event lets the page start itself and scan for units.
  qiro::app::start_page_on_each_load(window);

  // Serve until the input ends.
  const int status = window->run(debug);
  // Requests still running, or a restart or firmware update under way, do not hold the
  // process: it ends without waiting for them.
  return qiro::app::finish_session(bridge, window->wait_idle(SHUTDOWN_GRACE), status);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool debug = has_flag(args, "--debug");
  set_up_logging(debug);

  if (has_flag(args, "--browser")) return qiro::app::run_browser(args, debug);
  if (!has_flag(args, "--rpc")) {
    std::cerr << "qiro-config: the window backend is not built yet.\n"
                 "Run `qiro-config --rpc` for the headless mode (JSON-RPC 2.0 on standard "
                 "input/output).\n";
    return 2;
  }
  return run_headless(debug);
}
