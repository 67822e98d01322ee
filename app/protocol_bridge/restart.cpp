// Restart workflow: a restart is accepted at once and sent by a background worker, which
// drops the bridge's connection once the unit has acknowledged (the unit reboots) and
// publishes the outcome as restart_state and as an onRestartComplete notification.
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "json_text.hpp"
#include "protocol_bridge/api_result.hpp"
#include "protocol_bridge/operations.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "qiro/client.hpp"

namespace qiro::app {

ProtocolBridge::RestartWorker::~RestartWorker() {
  std::lock_guard lock(_lock);
  if (_client) _client->close();
  if (_thread.joinable()) _thread.join();
}

void ProtocolBridge::RestartWorker::start(std::shared_ptr<qiro::BridgeClient> client,
                                          std::function<void()> body) {
  std::lock_guard lock(_lock);
  if (_thread.joinable()) _thread.join();
  _client = std::move(client);
  _thread = std::thread(std::move(body));
}

Json ProtocolBridge::restart() {
  std::lock_guard conn(_conn_lock);
  auto client = active_client.load();
  if (!client) return api_error(101, NOT_CONNECTED);

  const std::int64_t generation = _conn_generation.load();
  const std::string host = active_host;
  {
    std::lock_guard lock(_restart_lock);
    if (_restart_in_progress) return api_error(313, "Restart already in progress");
    _restart_in_progress = true;
    restart_state = Json{{"in_progress", true}, {"success", nullptr}, {"disconnected", false},
                         {"error", nullptr},    {"host", host},       {"generation", generation}};
  }

  try {
    _restart_worker.start(
        client, [this, client, generation, host] { _run_restart(client, generation, host); });
  } catch (const std::exception& e) {
    const std::string error = error_text(313, std::string("Restart failed: ") + e.what());
    _notify_restart_result(Json{{"success", false},
                                {"disconnected", false},
                                {"error", error},
                                {"host", host},
                                {"generation", generation}});
    return api_failure(error);
  }
  return ok({{"pending", true}});
}

void ProtocolBridge::_run_restart(const std::shared_ptr<qiro::BridgeClient>& client,
                                  std::int64_t generation, const std::string& host) {
  Json result;
  try {
    client->restart();
    bool disconnected = false;
    {
      std::lock_guard conn(_conn_lock);
      if (_conn_generation.load() == generation && active_client.load() == client) {
        disconnect_bridge();
        disconnected = true;
      } else {
        client->close();
      }
    }
    result = Json{{"success", true},
                  {"disconnected", disconnected},
                  {"error", nullptr},
                  {"host", host},
                  {"generation", generation}};
  } catch (const std::exception& e) {
    {
      // The unit has not restarted: its connection stays in use if it still is the active
      // one; a connection replaced or closed meanwhile is only ours to close.
      std::lock_guard conn(_conn_lock);
      if (_conn_generation.load() != generation || active_client.load() != client) client->close();
    }
    const std::string text = e.what();
    result = Json{
        {"success", false},
        {"disconnected", false},
        {"error", text.starts_with("[Error ") ? text : error_text(313, "Restart failed: " + text)},
        {"host", host},
        {"generation", generation}};
  }
  _notify_restart_result(result);
}

void ProtocolBridge::_notify_restart_result(const Json& payload) {
  Json state;
  {
    // Clearing the running flag and publishing the result are one step: a restart accepted
    // right afterwards starts from a fresh state that this result can no longer overwrite.
    std::lock_guard lock(_restart_lock);
    for (const auto& [key, value] : payload.items()) restart_state[key] = value;
    restart_state["in_progress"] = false;
    _restart_in_progress = false;
    state = restart_state;
  }
  _dispatch_ui_js("window.onRestartComplete && window.onRestartComplete(" + to_default_text(state) +
                  ");");
}

Json ProtocolBridge::get_restart_status() {
  std::lock_guard lock(_restart_lock);
  return restart_state;
}

namespace {

const OperationRegistrar reg_restart{
    "restart", {}, [](ProtocolBridge& b, const Args&) { return b.restart(); }};

const OperationRegistrar reg_get_restart_status{
    "get_restart_status", {}, [](ProtocolBridge& b, const Args&) {
      return b.get_restart_status();
    }};

}  // namespace

}  // namespace qiro::app
