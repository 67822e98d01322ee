// ProtocolBridgeTestAccess: the tests' one way into the bridge's private state and helpers,
// for what no page-callable operation shows (the connection generation, the active client).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "protocol_bridge/protocol_bridge.hpp"

namespace qiro::app {

class ProtocolBridgeTestAccess {
 public:
  // ---- connection ----
  static std::int64_t generation(const ProtocolBridge& b) { return b._conn_generation.load(); }
  static std::shared_ptr<qiro::BridgeClient> active_client(const ProtocolBridge& b) {
    return b.active_client.load();
  }
  static std::shared_ptr<const qiro::models::BridgeStatus> active_status(const ProtocolBridge& b) {
    return b.active_status.load();
  }
  static std::string active_host(ProtocolBridge& b) {
    std::lock_guard conn(b._conn_lock);
    return b.active_host;
  }
  // The client of a connect_bridge still under way, if any.
  static std::shared_ptr<qiro::BridgeClient> connecting_client(const ProtocolBridge& b) {
    return b._connecting.load();
  }
  static int active_port(const ProtocolBridge& b) { return b.active_port.load(); }
  static SharedSlot<const qiro::Bytes>& cached_online_gbl(ProtocolBridge& b) {
    return b.cached_online_gbl;
  }
  // Held by a test to keep a worker waiting at the point where it takes the lock.
  static std::recursive_mutex& conn_lock(ProtocolBridge& b) { return b._conn_lock; }

  // ---- restart ----
  static void set_restart_in_progress(ProtocolBridge& b, bool running) {
    std::lock_guard restart(b._restart_lock);
    b._restart_in_progress = running;
  }

  // ---- settings and discovery ----
  static DeviceCache& cached_devices(ProtocolBridge& b) { return b.cached_devices; }
  static void set_settings_lock_wait(ProtocolBridge& b, std::chrono::milliseconds wait) {
    b._settings_lock_wait = wait;
  }
  static void remember_device(ProtocolBridge& b, const std::string& host, int port,
                              const qiro::models::BridgeStatus& status) {
    b._remember_device(host, port, status);
  }

  // ---- notifications ----
  // A log line as the active client's reader hands it over.
  static void receive_log(ProtocolBridge& b, const std::string& text) { b._on_log_received(text); }
  static void dispatch_ui_js(ProtocolBridge& b, const std::string& js) { b._dispatch_ui_js(js); }
  static bool is_window_alive(const ProtocolBridge& b, const std::shared_ptr<Window>& window) {
    return b._is_window_alive(window);
  }
  static std::shared_ptr<Window> window(const ProtocolBridge& b) { return b._window.load(); }
  static void mark_window_closed(ProtocolBridge& b) { b._window_closed = true; }
};

}  // namespace qiro::app
