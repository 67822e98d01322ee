/*
 * Starts the bridge unconnected with idle progress records, and at teardown closes the active
 * connection before the members, worker threads first, are destroyed.
 */
#include "protocol_bridge/protocol_bridge.hpp"

#include "qiro/client.hpp"

namespace qiro::app {

// A null success means no restart has finished yet, which a poll can tell apart from false, a
// failed one.
ProtocolBridge::ProtocolBridge(std::optional<std::filesystem::path> path)
    : settings_path(path ? std::move(*path) : default_settings_path()),
      restart_state(Json{{"in_progress", false},
                         {"success", nullptr},
                         {"disconnected", false},
                         {"error", nullptr}}),
      ota_state(Json{{"in_progress", false},
                     {"state", "IDLE"},
                     {"stage", "idle"},
                     {"percent", 0},
                     {"bytes_written", 0},
                     {"total_size", 0},
                     {"error", nullptr},
                     {"complete", false}}) {}

ProtocolBridge::~ProtocolBridge() {
  // Close the active connection so its reader stops before the bridge it calls back is gone.
  std::lock_guard lock(_conn_lock);
  // With the slot emptied, a restart worker still running finds its client no longer active and
  // just closes it.
  if (auto client = active_client.exchange(nullptr)) client->close();
}

// False while no status is stored.
bool ProtocolBridge::_active_is_recovery() const {
  auto status = active_status.load();
  return status && status->is_recovery();
}

}  // namespace qiro::app
