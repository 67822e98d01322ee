// ProtocolBridge: the one object the UI page talks to. It owns the active management
// connection, the settings file, the discovery cache, the log history and the restart and
// firmware-update workers, and turns every outcome into a JSON result (see api_result.hpp).
//
// Every page-callable operation is a public member taking typed arguments and returning
// nlohmann::ordered_json; operations.hpp maps operation names and JSON arguments onto them.
// The state behind them (connection, locks, workers) and the helpers of each area are private.
// Each area implements its members in files of its own (connection.cpp, settings.cpp,
// discovery.cpp, configuration.cpp, config_backup.cpp, zigbee.cpp, restart.cpp, firmware.cpp,
// batch_operations.cpp, apply_to_units.cpp, saved_files.cpp, notifications.cpp, app_info.cpp).
//
// Locks, always taken in this order: _conn_lock first; _restart_lock and _settings_lock
// inside it when both are needed (never the other way round); ota_lock and _log_lock are
// never held together with any other lock, except the batch updater's own lock, which is
// taken inside ota_lock (a unit's claim and the single-unit update's test of it). _active_lock, the innermost, is held only while
// active_client and active_status are replaced, never around a call out of the bridge.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol_bridge/device_cache.hpp"
#include "protocol_bridge/settings_file.hpp"
#include "protocol_bridge/shared_slot.hpp"
#include "qiro/client.hpp"
#include "qiro/constants.hpp"
#include "qiro/frames.hpp"
#include "qiro/interfaces.hpp"
#include "qiro/models.hpp"
#include "window/window.hpp"

namespace qiro {
struct DiscoveryScanStats;
}

namespace qiro::app {

class BatchUpdater;

using Json = nlohmann::ordered_json;

// The largest connect time limit that connect_bridge uses (seconds); a larger one is cut to
// it. A unit on a LAN answers within milliseconds; this covers the slowest route to one.
inline constexpr double MAX_CONNECT_TIMEOUT = 60.0;

// The unit log lines kept for get_logs: each new line beyond either bound drops the oldest
// (the newest line always stays). Lines are cut to qiro::MAX_LOG_LINE_BYTES as they arrive;
// the byte bound keeps every get_logs answer, which each page load asks for, small.
inline constexpr std::size_t MAX_LOG_HISTORY = 2000;
inline constexpr std::size_t MAX_LOG_HISTORY_BYTES = 1024 * 1024;

// Where the settings file lives by default: the per-user configuration folder of the
// platform, then "QIRO-Config/settings.json".
std::filesystem::path default_settings_path();

// The stored-configuration JSON form, offered publicly for other modules.
Json nvm_config_to_dict(const qiro::models::BridgeNvmConfig& cfg);

// The model name shown for a unit: by its OTA device id, else its board name, else "Unknown".
std::string _status_model_name(const qiro::models::BridgeStatus& status);

class ProtocolBridge {
 public:
  explicit ProtocolBridge(std::optional<std::filesystem::path> settings_path = std::nullopt);
  ~ProtocolBridge();
  ProtocolBridge(const ProtocolBridge&) = delete;
  ProtocolBridge& operator=(const ProtocolBridge&) = delete;

  // ---- application (app_info.cpp) ----
  Json get_app_info();

  // ---- connection (connection.cpp) ----
  Json connect_bridge(const std::string& host, int port = qiro::DEFAULT_MGMT_PORT,
                      double timeout = 1.5);
  Json disconnect_bridge();
  Json get_status();
  Json get_telemetry(bool reset_watermarks = false);
  Json get_config();

  // ---- settings (settings.cpp) ----
  Json get_ui_settings();
  Json set_language(const std::string& language);
  Json get_saved_devices();
  Json forget_device(const std::string& ip);

  // ---- discovery (discovery.cpp) ----
  Json discover_devices(double timeout = 4.0, int port = qiro::DEFAULT_DISC_PORT);
  Json get_local_network();
  Json get_cached_devices();
  // Unicast probes to addresses, ranges and CIDR blocks beyond the local segment; the
  // answers go into the same cache. Throws qiro::InvalidValueError for unusable targets.
  Json discover_targets(const std::vector<std::string>& targets, double timeout = 4.0);
  Json get_scan_targets();
  Json set_scan_targets(const std::vector<std::string>& targets);

  // ---- configuration (configuration.cpp) ----
  Json save_config(int mode, const std::optional<std::string>& target_ip,
                   bool auto_discover = false);
  Json set_network_config(const std::string& mode,
                          const std::optional<std::string>& ip = std::nullopt,
                          const std::optional<std::string>& netmask = std::nullopt,
                          const std::optional<std::string>& gateway = std::nullopt,
                          const std::optional<std::string>& dns = std::nullopt,
                          const std::optional<std::string>& hostname = std::nullopt);
  Json set_hostname(const std::string& hostname);
  Json set_role(int role);
  Json set_tx_power(int power_dbm);
  Json reset_target();
  Json reset_nvram();
  Json ping();

  // Configuration backup and restore (config_backup.cpp).
  Json export_unit_config();
  Json import_unit_config(const Json& document);
  Json apply_unit_config(const Json& document, bool confirm_other_model = false);
  Json export_units_config(const Json& units);
  Json select_config_file(const std::string& title = "");

  // ---- zigbee (zigbee.cpp) ----
  // action and targets arrive as the page sent them; the operation validates both.
  Json zigbee_network_action(const Json& action, const Json& targets);
  Json reset_peer_nvram();
  Json steer_peer();

  // ---- restart (restart.cpp) ----
  Json restart();
  Json get_restart_status();

  // ---- firmware (firmware.cpp) ----
  Json check_firmware_update(const std::string& channel = "stable");
  Json select_local_firmware_file(const std::string& title = "");
  Json inspect_firmware_file(const std::string& file_path);
  Json start_firmware_flash(const std::string& source_type, const std::string& file_path = "",
                            const std::string& channel = "stable",
                            const std::string& download_url = "");
  Json get_ota_progress();

  // ---- batch work (batch_operations.cpp, apply_to_units.cpp) ----
  // units: [{"ip", "port", "name"?}]; source: {"type": "online", "channel"} or
  // {"type": "local", "file_path", "version"?}; options: {"only_needed", "parallel",
  // "reboot_timeout"}. See docs/headless-rpc.md.
  Json start_batch_update(const Json& units, const Json& source, const Json& options);
  Json get_batch_update();
  Json cancel_batch_update(bool stop_running = false);
  // change: {"setting": ..., value keys}; with preview, only reads what would change.
  Json apply_to_units(const Json& units, const Json& change, bool preview = false);

  // ---- saving files the page made (saved_files.cpp) ----
  Json save_file_dialog(const std::string& default_name, const std::vector<std::string>& file_types,
                        const std::string& title = "");
  Json write_text_file(const std::string& file_path, const std::string& text);

  // ---- notifications (notifications.cpp) ----
  Json get_logs();
  Json clear_logs();
  Json copy_to_clipboard(const std::string& text);
  // Called once by the shell. Every window evaluates scripts from any thread.
  void set_window(std::shared_ptr<Window> window);

  // ---- pure helpers, also used by tests and the fuzz targets ----
  // JSON forms of the unit records (json_forms.cpp).
  static Json _status_to_dict(const qiro::models::BridgeStatus& status);
  static Json _telemetry_to_dict(const qiro::models::BridgeTelemetry& telem);
  static Json _nvm_config_to_dict(const qiro::models::BridgeNvmConfig& cfg);
  static Json _discovered_bridge_to_dict(const qiro::models::DiscoveredBridge& dev);
  // Local network (discovery.cpp).
  static std::string manual_ip_prefix(const qiro::IPv4Interface& iface);
  // The valid saved units of a settings document (settings.cpp).
  static Json _saved_devices(const Json& settings);

 private:
  // Tests reach the state below through this one fixture (tests/unit/support).
  friend class ProtocolBridgeTestAccess;

  // Settings (settings.cpp).
  Json _read_settings();
  // Shows the open-file dialog: the chosen path, or the result to return (cancelled).
  std::variant<std::string, Json> _choose_local_file(Window& window,
                                                     const std::vector<std::string>& file_types,
                                                     const std::string& title);
  // The bridge mode and Master address as save_config sends them, with the Master's port.
  Json _save_master_config(int mode, const std::optional<std::string>& target_ip, int port,
                           bool auto_discover);
  // A unit's configuration document read over `client`, as an ApiResult with "document".
  Json _unit_document(qiro::BridgeClient& client);
  // Checks a document and compares it with the active unit; fills the client used and the
  // unit's current settings in the document's form.
  Json _compare_unit_config(const Json& document, bool confirm_other_model,
                            std::shared_ptr<qiro::BridgeClient>& client, Json& current);
  // Puts a scan's units into the discovery cache and returns them as the page's list.
  Json _remember_scan(const std::vector<qiro::models::DiscoveredBridge>& found,
                      const qiro::DiscoveryScanStats& stats);
  void _write_settings(const Json& settings);
  void _remember_device(const std::string& host, int port,
                        const qiro::models::BridgeStatus& status);

  // Notifications (notifications.cpp).
  bool _is_window_alive(const std::shared_ptr<Window>& window) const;
  void _dispatch_ui_js(const std::string& js_code);
  void _on_log_received(const std::string& text);

  // Restart (restart.cpp).
  void _notify_restart_result(const Json& payload);

  // Firmware (firmware.cpp).
  void _notify_ota_progress(Json update);

  // Zigbee (zigbee.cpp).
  Json _zigbee_action_on(const std::string& action, const std::string& ip, int port);
  Json _peer_action(const std::string& action, const std::string& error);

  // Batch work (batch_operations.cpp): the updater behind the batch operations, and whether it
  // works on a unit now (taken inside ota_lock).
  std::shared_ptr<BatchUpdater> _make_batch_updater();
  bool _batch_claims(const std::string& ip, int port) const;

  // The active unit is in recovery: judged on the last status read, not a fresh query.
  bool _active_is_recovery() const;

  // ---- members, in the documented order ----
  std::filesystem::path settings_path;
  std::mutex _settings_lock;  // guards the settings file's read-change-write
  // How long a settings operation waits for the settings file's lock.
  std::chrono::milliseconds _settings_lock_wait{SETTINGS_LOCK_WAIT};

  // The active connection and its last status. Read without a lock by the queries and
  // commands: load() once and work on that reference, so a concurrent disconnect cannot
  // free what an operation is still using. Replaced (store) under _conn_lock by
  // connect/disconnect; active_status is also replaced by status refreshes, over the client
  // that is still the active one (_store_status_for). Every replacement holds _active_lock,
  // so that a refresh's "still the active client?" test and its store cannot straddle a
  // connect that replaces both.
  SharedSlot<qiro::BridgeClient> active_client;
  SharedSlot<const qiro::models::BridgeStatus> active_status;
  std::mutex _active_lock;  // innermost: held only around replacing the two slots above
  std::string active_host;  // guarded by _conn_lock
  std::atomic<int> active_port{qiro::DEFAULT_MGMT_PORT};  // not reset by a disconnect
  // Last firmware image obtained online for the active connection; null when absent.
  SharedSlot<const qiro::Bytes> cached_online_gbl;
  DeviceCache cached_devices;  // safe for concurrent readers and writers on its own

  // Window channel: each value is replaced as a whole and safe to read from any thread.
  SharedSlot<Window> _window;
  std::atomic<bool> _window_closed{false};

  // The client of a connect_bridge still under way; taken (and ended) by disconnect_bridge
  // without the connection lock, which the connect holds meanwhile.
  SharedSlot<qiro::BridgeClient> _connecting;
  std::recursive_mutex _conn_lock;                // guards connect/disconnect and active_host
  std::atomic<std::int64_t> _conn_generation{0};  // raised under _conn_lock
  std::mutex ota_lock;                            // guards ota_state
  std::mutex _restart_lock;                       // guards _restart_in_progress and restart_state
  bool _restart_in_progress = false;
  Json restart_state;
  std::mutex _log_lock;  // guards log_history and _log_history_bytes
  std::deque<std::string> log_history;
  std::size_t _log_history_bytes = 0;  // the bytes of the lines in log_history
  Json ota_state;

  // ---- helpers by area ----
  // connection and configuration:
  // Makes a status read over `client` the active status, unless the connection has been
  // replaced meanwhile (then the status is not the active unit's).
  void _store_status_for(const std::shared_ptr<qiro::BridgeClient>& client,
                         const std::optional<qiro::models::BridgeStatus>& status);
  void _store_status_for(const std::shared_ptr<qiro::BridgeClient>& client,
                         std::shared_ptr<const qiro::models::BridgeStatus> status);
  // restart:
  // The thread that sends a restart and publishes its result. Destroying it closes the
  // client being restarted, which ends the worker's wait for an acknowledgement, and joins.
  class RestartWorker {
   public:
    RestartWorker() = default;
    RestartWorker(const RestartWorker&) = delete;
    RestartWorker& operator=(const RestartWorker&) = delete;
    ~RestartWorker();
    // Joins the previous worker (which has published its result already), then runs body
    // on a new thread. Throws std::system_error when no thread can be started.
    void start(std::shared_ptr<qiro::BridgeClient> client, std::function<void()> body);

   private:
    std::mutex _lock;  // guards _client and _thread
    std::shared_ptr<qiro::BridgeClient> _client;
    std::thread _thread;
  };
  void _run_restart(const std::shared_ptr<qiro::BridgeClient>& client, std::int64_t generation,
                    const std::string& host);
  // firmware:
  // The update worker: obtains the image, streams it over `client` (the connection active
  // when the update was accepted) and publishes every step through _notify_ota_progress.
  void _run_firmware_update(const std::stop_token& stop,
                            const std::shared_ptr<qiro::BridgeClient>& client,
                            const std::string& source_type, const std::string& file_path,
                            const std::string& channel, const std::string& download_url);
  // The image of an online update: the page's link, the cached image, or the newest image
  // of the channel for the unit's OTA device id.
  qiro::Bytes _obtain_online_image(const std::shared_ptr<qiro::BridgeClient>& client,
                                   const std::string& channel, const std::string& download_url);
  bool _ota_worker_running = false;  // guarded by ota_lock; true until the worker's last step
  std::condition_variable _ota_worker_finished;  // with ota_lock: _ota_worker_running cleared

  // ---- worker threads (restart, firmware) ----
  // Declared last so that they are joined before the state they use is destroyed.
  RestartWorker _restart_worker;
  // Replaced under ota_lock when an update is accepted (the previous worker has finished by
  // then). Destruction asks the worker to stop after its current step and joins it.
  std::jthread _ota_worker;
  // Last of all: destroyed first, it stops and joins the batch's threads, which use the
  // window and the single-unit update's state above.
  std::shared_ptr<BatchUpdater> _batch = _make_batch_updater();
};

}  // namespace qiro::app
