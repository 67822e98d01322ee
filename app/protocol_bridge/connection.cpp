// Connection lifecycle of the bridge: connect, disconnect and the status, telemetry and
// stored-configuration queries of the active unit.
#include <system_error>

#include "log.hpp"
#include "protocol_bridge/api_result.hpp"
#include "protocol_bridge/operations.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "qiro/client.hpp"

namespace qiro::app {
namespace {

auto logger() {
  return module_logger("protocol_bridge");
}

Json optional_dict(const auto& record, auto convert) {
  return record ? convert(*record) : Json(nullptr);
}

}  // namespace

Json ProtocolBridge::connect_bridge(const std::string& host, int port, double timeout) {
  std::lock_guard conn(_conn_lock);
  {
    std::lock_guard restart(_restart_lock);
    if (_restart_in_progress) {
      return api_error(313, "Cannot change connection while the unit is restarting");
    }
  }

  // Reconnecting to the active unit ends the old connection first; a connection to another
  // unit stays active until the new one has succeeded.
  if (auto current = active_client.load();
      current && current->host == host && current->port == port) {
    ++_conn_generation;
    current->retire();
    std::lock_guard active(_active_lock);
    active_client.store(nullptr);
    active_status.store(nullptr);
  }

  // The limit also bounds every answer awaited while connecting; capped (a NaN is refused by
  // the client), so a limit no unit needs cannot hold the connection lock for days.
  if (timeout > MAX_CONNECT_TIMEOUT) timeout = MAX_CONNECT_TIMEOUT;
  auto client = std::make_shared<qiro::BridgeClient>(host, port, timeout);
  client->set_log_callback([this](const std::string& text) { _on_log_received(text); });

  // Offered to disconnect_bridge, which ends it without waiting for the connection lock.
  _connecting.store(client);
  // True when this attempt is still ours: a disconnect that took it has ended it.
  const auto still_ours = [&] {
    std::shared_ptr<qiro::BridgeClient> expected = client;
    return _connecting.compare_exchange_strong(expected, nullptr);
  };
  const auto ended_by_disconnect = [] {
    return api_error(102, "Connection error: connecting was ended by a disconnect");
  };

  std::optional<qiro::models::BridgeStatus> status;
  std::optional<qiro::models::BridgeNvmConfig> config;
  std::optional<qiro::models::BridgeTelemetry> telemetry;
  try {
    client->connect();
    status = client->get_status();
    if (!status) {
      client->close();
      if (!still_ours()) return ended_by_disconnect();
      return api_error(103,
                       "Failed to receive valid status response from the QIRO unit (timed out "
                       "or invalid frame)");
    }
    if (!status->is_recovery()) config = client->get_config();
    try {
      telemetry = client->get_telemetry();
    } catch (const qiro::TimeoutError& e) {
      logger()->debug("Telemetry read failed while connecting to {}:{}: {}", host, port, e.what());
    } catch (const std::system_error& e) {
      logger()->debug("Telemetry read failed while connecting to {}:{}: {}", host, port, e.what());
    }
  } catch (const std::exception& e) {
    client->close();
    if (!still_ours()) return ended_by_disconnect();
    return api_error(102, std::string("Connection error: ") + e.what());
  }
  if (!still_ours()) {
    client->close();
    return ended_by_disconnect();
  }

  // Workers that still hold the old client must not reconnect through it.
  if (auto previous = active_client.load()) previous->retire();
  ++_conn_generation;
  std::shared_ptr<qiro::BridgeClient> replaced;  // let go of after the lock: closing joins
  {
    std::lock_guard active(_active_lock);
    replaced = active_client.exchange(client);
    active_status.store(std::make_shared<const qiro::models::BridgeStatus>(*status));
  }
  active_host = host;
  active_port = port;
  cached_online_gbl.store(nullptr);

  try {
    _remember_device(host, port, *status);
  } catch (const std::exception& e) {
    logger()->warn("Could not remember unit {}: {}", host, e.what());
  }

  Json result = ok();
  result["host"] = host;
  result["port"] = port;
  result["status"] = _status_to_dict(*status);
  result["config"] = optional_dict(config, _nvm_config_to_dict);
  result["telemetry"] = optional_dict(telemetry, _telemetry_to_dict);
  return result;
}

Json ProtocolBridge::disconnect_bridge() {
  // A connect in progress holds the connection lock through its network waits: ending its
  // client first makes it give up now instead of at its time limit.
  if (auto connecting = _connecting.exchange(nullptr)) connecting->retire();
  std::lock_guard conn(_conn_lock);
  ++_conn_generation;
  std::shared_ptr<qiro::BridgeClient> client;
  {
    std::lock_guard active(_active_lock);
    client = active_client.exchange(nullptr);
    active_status.store(nullptr);
  }
  if (client) client->retire();
  active_host.clear();
  cached_online_gbl.store(nullptr);
  return ok();
}

Json ProtocolBridge::get_status() {
  auto client = active_client.load();
  if (!client) return api_error(101, NOT_CONNECTED);
  try {
    auto status = client->get_status();
    if (!status) return api_error(201, "Timeout querying status");
    // A connect to another unit may have replaced this connection while the answer came in.
    _store_status_for(client, status);
    return ok({{"status", _status_to_dict(*status)}});
  } catch (const std::exception& e) {
    return api_error(202, std::string("Status query failed: ") + e.what());
  }
}

Json ProtocolBridge::get_telemetry(bool reset_watermarks) {
  auto client = active_client.load();
  if (!client) return api_error(101, NOT_CONNECTED);
  try {
    auto telemetry = client->get_telemetry(reset_watermarks);
    if (!telemetry) return api_error(205, "Timeout querying telemetry");
    return ok({{"telemetry", _telemetry_to_dict(*telemetry)}});
  } catch (const std::exception& e) {
    return api_error(206, std::string("Telemetry query failed: ") + e.what());
  }
}

Json ProtocolBridge::get_config() {
  auto client = active_client.load();
  if (!client) return api_error(101, NOT_CONNECTED);
  if (_active_is_recovery()) {
    return api_error(207, "NVM3 configuration is not supported in Recovery Mode");
  }
  try {
    auto config = client->get_config();
    if (!config) return api_error(203, "Timeout querying config");
    return ok({{"config", _nvm_config_to_dict(*config)}});
  } catch (const std::exception& e) {
    return api_error(204, std::string("Config query failed: ") + e.what());
  }
}

namespace {

const OperationRegistrar reg_connect_bridge{
    "connect_bridge",
    {{"host", nullptr}, {"port", qiro::DEFAULT_MGMT_PORT}, {"timeout", 1.5}},
    [](ProtocolBridge& b, const Args& a) {
      // A limit of 0 or less would let the connect wait for as long as the kernel does.
      const Json& timeout = a.raw(2);
      if (!timeout.is_number() || !(timeout.get<double>() > 0.0)) {
        a.fail(2, "a positive number of seconds");
      }
      return b.connect_bridge(a.get<std::string>(0), a.get<int>(1), timeout.get<double>());
    }};
const OperationRegistrar reg_disconnect_bridge{
    "disconnect_bridge", {}, [](ProtocolBridge& b, const Args&) { return b.disconnect_bridge(); }};
const OperationRegistrar reg_get_status{
    "get_status", {}, [](ProtocolBridge& b, const Args&) { return b.get_status(); }};
const OperationRegistrar reg_get_telemetry{
    "get_telemetry", {{"reset_watermarks", false}}, [](ProtocolBridge& b, const Args& a) {
      return b.get_telemetry(a.get<bool>(0));
    }};
const OperationRegistrar reg_get_config{
    "get_config", {}, [](ProtocolBridge& b, const Args&) { return b.get_config(); }};

}  // namespace

}  // namespace qiro::app
