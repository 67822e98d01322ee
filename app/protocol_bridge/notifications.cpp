// The way back to the page: the window the shell hands over, whether it is still open, the
// script calls that carry notifications, the unit log history and the clipboard operation.
#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

#include "json_text.hpp"
#include "log.hpp"
#include "platform/clipboard.hpp"
#include "protocol_bridge/api_result.hpp"
#include "protocol_bridge/operations.hpp"
#include "protocol_bridge/protocol_bridge.hpp"

namespace qiro::app {
namespace {

auto logger() {
  return module_logger("protocol_bridge");
}

double unix_time_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

void ProtocolBridge::set_window(std::shared_ptr<Window> window) {
  _window.store(window);
  _window_closed = false;
  if (!window || !window->has_closed_event()) return;
  try {
    // Whichever window closes, notifications stop until a window is attached again.
    window->add_closed_handler([this] {
      _window_closed = true;
      _window.store(nullptr);
    });
  } catch (const std::exception& e) {
    logger()->debug("Failed to attach window closed listener: {}", e.what());
  }
}

bool ProtocolBridge::_is_window_alive(const std::shared_ptr<Window>& window) const {
  if (!window || _window_closed || window != _window.load()) return false;
  if (window->closed_mark() == true || window->destroyed_mark() == true) return false;
  try {
    // An empty list says nothing: some facilities list no window before the loop runs.
    if (auto open = window->open_windows(); open && !open->empty()) {
      if (std::find(open->begin(), open->end(), window.get()) == open->end()) return false;
    }
  } catch (const std::exception&) {
    // A facility whose list cannot be consulted leaves the decision to the rules above.
  }
  return true;
}

void ProtocolBridge::_dispatch_ui_js(const std::string& js_code) {
  try {
    const std::shared_ptr<Window> window = _window.load();
    if (!_is_window_alive(window)) return;

    try {
      window->evaluate_js(js_code);
    } catch (const std::runtime_error& e) {  // web-view, script and OS errors among them
      logger()->debug("Failed to evaluate UI JS notification: {}", e.what());
    } catch (const std::out_of_range& e) {
      logger()->debug("Failed to evaluate UI JS notification: {}", e.what());
    } catch (const std::exception& e) {
      logger()->debug("Unexpected UI JS notification failure: {}", e.what());
    } catch (...) {
      logger()->debug("Unexpected UI JS notification failure: {}", "unknown error");
    }
  } catch (...) {
    // A notifier (a client's reader thread, the restart worker) must never see a failure.
  }
}

void ProtocolBridge::_on_log_received(const std::string& text) {
  try {
    {
      std::lock_guard lock(_log_lock);
      log_history.push_back(text);
      _log_history_bytes += text.size();
      while (log_history.size() > MAX_LOG_HISTORY ||
             (_log_history_bytes > MAX_LOG_HISTORY_BYTES && log_history.size() > 1)) {
        _log_history_bytes -= log_history.front().size();
        log_history.pop_front();
      }
    }
    Json payload = Json::object();
    payload["text"] = text;
    payload["timestamp"] = unix_time_now();
    _dispatch_ui_js("window.onLogMessage && window.onLogMessage(" + to_default_text(payload) +
                    ");");
  } catch (const std::exception& e) {
    // Runs on the client's reader thread, which must not see an error; the line is kept.
    logger()->debug("Failed to relay unit log line: {}", e.what());
  }
}

Json ProtocolBridge::get_logs() {
  Json logs = Json::array();
  {
    std::lock_guard lock(_log_lock);
    for (const std::string& line : log_history) logs.push_back(line);
  }
  return ok({{"logs", std::move(logs)}});
}

Json ProtocolBridge::clear_logs() {
  std::lock_guard lock(_log_lock);
  log_history.clear();
  _log_history_bytes = 0;
  return ok();
}

Json ProtocolBridge::copy_to_clipboard(const std::string& text) {
  ClipboardResult result = copy_text_to_clipboard(text);
  if (!result.warning.empty()) logger()->warn("{}", result.warning);
  if (!result.success) return api_failure(std::move(result.error));
  return ok();
}

namespace {

const OperationRegistrar reg_get_logs{
    "get_logs", {}, [](ProtocolBridge& b, const Args&) { return b.get_logs(); }};

const OperationRegistrar reg_clear_logs{
    "clear_logs", {}, [](ProtocolBridge& b, const Args&) { return b.clear_logs(); }};

const OperationRegistrar reg_copy_to_clipboard{
    "copy_to_clipboard", {{"text", nullptr}}, [](ProtocolBridge& b, const Args& a) {
      return b.copy_to_clipboard(a.get<std::string>(0));
    }};

}  // namespace

}  // namespace qiro::app
