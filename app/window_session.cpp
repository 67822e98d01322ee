/*
 * Ties the page's start-up script to window loads and decides whether the process may unwind
 * normally once the window is closed.
 */
#include "window_session.hpp"

#include <cstdio>
#include <cstdlib>

#include "log.hpp"

namespace qiro::app {

void start_page_on_each_load(const std::shared_ptr<Window>& window) {
  std::weak_ptr<Window> weak = window;
  window->add_loaded_handler([weak] {
    auto w = weak.lock();
    if (!w) return;
    try {
      w->evaluate_js(STARTUP_SCRIPT);
    } catch (const WebViewError& e) {
      module_logger("app")->debug("Failed to initialize UI on window load: {}", e.what());
    }
  });
}

int finish_session(ProtocolBridge& bridge, bool calls_idle, int status) {
  const bool workers_busy = bridge.get_restart_status().value("in_progress", false) ||
                            bridge.get_ota_progress().value("in_progress", false);
  if (!calls_idle || workers_busy) {
    // _Exit runs no static destructors or atexit handlers and need not flush stdio, so buffered
    // output is written out first.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace qiro::app
