// Zigbee network actions: join (network steering) or leave on a selection of units, the
// connected one over the active connection and every other over a short-lived connection of
// its own; and the two actions the connected unit passes on to its tunnel peer.
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "protocol_bridge/api_result.hpp"
#include "protocol_bridge/operations.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "protocol_bridge/unit_targets.hpp"
#include "qiro/client.hpp"

namespace qiro::app {
namespace {

// Connect timeout and answer wait of a connection opened for one action on another unit.
constexpr double SHORT_LIVED_CLIENT_TIMEOUT = 3.0;

struct ActionInfo {
  bool (qiro::BridgeClient::*command)();
  const char* recovery_message;
  const char* failure_prefix;
};

const ActionInfo* action_info(const std::string& action) {
  static const ActionInfo join{&qiro::BridgeClient::network_steer,
                               "[Error 307] Network steering is not supported in Recovery Mode",
                               "[Error 303] Trigger steer failed"};
  static const ActionInfo leave{&qiro::BridgeClient::network_leave,
                                "[Error 308] Network leave is not supported in Recovery Mode",
                                "[Error 304] Trigger leave failed"};
  if (action == "join") return &join;
  if (action == "leave") return &leave;
  return nullptr;
}

Json failure(const std::string& error) {
  return api_failure(error);
}

Json failure(const ActionInfo& info, const std::exception& e) {
  return api_failure(std::string(info.failure_prefix) + ": " + e.what());
}

}  // namespace

Json ProtocolBridge::zigbee_network_action(const Json& action, const Json& targets) {
  const std::string action_name = action.is_string() ? action.get<std::string>() : action.dump();
  if (!action.is_string() || action_info(action_name) == nullptr)
    return api_error(314, "Unknown Zigbee network action '" + action_name + "'");
  if (is_absent_or_empty(targets)) return api_error(315, "No unit selected");
  if (!targets.is_array()) return api_error(318, "Invalid unit list");
  for (const Json& target : targets) {
    if (!is_valid_target(target)) return api_error(318, "Invalid unit list");
  }

  Json results = Json::array();
  std::size_t failed = 0;
  for (const Json& target : targets) {
    const std::string ip = target["ip"].get<std::string>();
    Json outcome = _zigbee_action_on(action_name, ip, target["port"].get<int>());
    Json entry = Json::object();
    entry["ip"] = ip;
    for (auto& [key, value] : outcome.items()) entry[key] = value;
    if (!entry.value("success", false)) ++failed;
    results.push_back(std::move(entry));
  }
  Json result = tally_result(316, failed, targets.size(), "units");
  result["results"] = std::move(results);
  return result;
}

Json ProtocolBridge::_zigbee_action_on(const std::string& action, const std::string& ip, int port) {
  const ActionInfo* info = action_info(action);
  if (info == nullptr) return api_error(314, "Unknown Zigbee network action '" + action + "'");

  {
    // The lock is held for the whole exchange with the active unit, so that the connection
    // cannot be replaced or closed under the command.
    std::lock_guard conn(_conn_lock);
    auto client = active_client.load();
    if (client && active_host == ip && active_port.load() == port) {
      if (_active_is_recovery()) return failure(info->recovery_message);
      try {
        ((*client).*(info->command))();
        return ok();
      } catch (const std::exception& e) {
        return failure(*info, e);
      }
    }
  }

  // Another unit: a connection of its own, without log relay, closed on every path.
  try {
    // The unit's log lines are not shown, so a callback that drops them keeps none buffered.
    qiro::BridgeClient client(ip, port, SHORT_LIVED_CLIENT_TIMEOUT, [](const std::string&) {});
    auto scope = client.enter();
    auto status = client.get_status();
    if (!status) return api_error(317, ip + " did not report its status");
    if (status->is_recovery()) return failure(info->recovery_message);
    (client.*(info->command))();
    return ok();
  } catch (const std::exception& e) {
    return failure(*info, e);
  }
}

Json ProtocolBridge::_peer_action(const std::string& action, const std::string& error) {
  auto client = active_client.load();
  if (!client) return api_error(101, NOT_CONNECTED);
  try {
    std::string peer_ip;
    if (action == "steer_peer") {
      peer_ip = client->steer_peer();
    } else if (action == "reset_peer_nvram") {
      peer_ip = client->reset_peer_nvram();
    } else {
      return api_failure(error + ": unknown peer action '" + action + "'");
    }
    return ok({{"peer_ip", peer_ip}});
  } catch (const std::exception& e) {
    // Includes a status answer that cannot be decoded: the step that reads the peer's
    // address failed, so the action was not sent.
    return api_failure(error + ": " + e.what());
  }
}

Json ProtocolBridge::steer_peer() {
  return _peer_action("steer_peer", "[Error 320] Permit Join on the peer unit failed");
}

Json ProtocolBridge::reset_peer_nvram() {
  return _peer_action("reset_peer_nvram", "[Error 319] Factory Reset of the peer unit failed");
}

namespace {

const OperationRegistrar reg_zigbee_network_action{"zigbee_network_action",
                                                   {{"action", nullptr}, {"targets", Json()}},
                                                   [](ProtocolBridge& b, const Args& a) {
                                                     return b.zigbee_network_action(a.get<Json>(0),
                                                                                    a.get<Json>(1));
                                                   }};

const OperationRegistrar reg_steer_peer{
    "steer_peer", {}, [](ProtocolBridge& b, const Args&) { return b.steer_peer(); }};

const OperationRegistrar reg_reset_peer_nvram{
    "reset_peer_nvram", {}, [](ProtocolBridge& b, const Args&) { return b.reset_peer_nvram(); }};

}  // namespace

}  // namespace qiro::app
