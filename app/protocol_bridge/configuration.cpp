// Unit configuration commands: guarded wrappers that change the connected unit's settings
// (bridge mode and Master IP, IP settings, hostname, role, transmit power) or make it act
// (clear the Master IP, factory reset, ping), each reporting failures with its own code.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "protocol_bridge/api_result.hpp"
#include "protocol_bridge/operations.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "qiro/client.hpp"
#include "qiro/utf8.hpp"

namespace qiro::app {
namespace {

// The unit needs a moment to apply a change before it reports the new state.
constexpr auto PAUSE_AFTER_SAVE_CONFIG = std::chrono::milliseconds(200);
constexpr auto PAUSE_AFTER_SET_HOSTNAME = std::chrono::milliseconds(100);
constexpr auto PAUSE_AFTER_SET_ROLE = std::chrono::milliseconds(500);

// In characters as counted by utf8_length. The same limit stands as a plain 31 in
// validate_document and in the error texts.
constexpr std::size_t MAX_HOSTNAME_CHARS = 31;

bool is_blank(char c) {
  // The cast is needed because isspace is undefined for negative values, which bytes from 0x80 up
  // have where char is signed, as in UTF-8 text.
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string trimmed(const std::string& text) {
  auto first = std::find_if_not(text.begin(), text.end(), is_blank);
  auto last = std::find_if_not(text.rbegin(), text.rend(), is_blank).base();
  // For blank or empty text the two searches cross, `first` at the end and `last` at the
  // beginning, so the comparison yields an empty string instead of an invalid range.
  return first < last ? std::string(first, last) : std::string();
}

// Works on its own copy, so the caller's text stays as typed for the error message. Only single
// bytes are changed, which is enough for the keywords compared here.
std::string upper_cased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

void ProtocolBridge::_store_status_for(const std::shared_ptr<qiro::BridgeClient>& client,
                                       const std::optional<qiro::models::BridgeStatus>& status) {
  // An unanswered status query leaves the cached status as it was rather than clearing it.
  if (status) {
    _store_status_for(client, std::make_shared<const qiro::models::BridgeStatus>(*status));
  }
}

void ProtocolBridge::_store_status_for(const std::shared_ptr<qiro::BridgeClient>& client,
                                       std::shared_ptr<const qiro::models::BridgeStatus> status) {
  // A status read over a connection that has been replaced meanwhile is not the active
  // unit's status and must not be taken for it.
  std::lock_guard active(_active_lock);
  // The lock is held over the comparison and the store, so no other holder of _active_lock can
  // change the active unit between the two.
  if (active_client.load() == client) active_status.store(std::move(status));
}

Json ProtocolBridge::save_config(int mode, const std::optional<std::string>& target_ip,
                                 bool auto_discover) {
  // This command has no port parameter, so the default management port is sent; a document's own
  // port goes through _save_master_config directly.
  return _save_master_config(mode, target_ip, qiro::DEFAULT_MGMT_PORT, auto_discover);
}

// Common path of save_config and the master group of apply_unit_config. All refusals come before
// the first message to the unit, so after error 101, 207 or 216 nothing has changed.
Json ProtocolBridge::_save_master_config(int mode, const std::optional<std::string>& target_ip,
                                         int port, bool auto_discover) {
  auto client = active_client.load();
  if (!client) return api_error(101, NOT_CONNECTED);
  if (_active_is_recovery())
    return api_error(207, "NVM3 configuration is not supported in Recovery Mode");
  // Here mode 1 is the client mode, the one that has a Master to look for; with any other value
  // automatic discovery is refused.
  if (mode != 1 && auto_discover)
    return api_error(216, "Auto-Discover is only available in REMOTE mode");
  try {
    // Any value other than 1 counts as server. Only documents have their mode limited to 0 or 1
    // beforehand.
    const int bridge_mode = mode == 1 ? qiro::MODE_CLIENT : qiro::MODE_SERVER;
    client->set_config(bridge_mode, target_ip, static_cast<std::uint32_t>(port), 0, auto_discover);
    std::this_thread::sleep_for(PAUSE_AFTER_SAVE_CONFIG);
    auto config = client->get_config();
    // The configuration returned is the one read after the pause. If the unit does not answer that
    // query, the result is still ok, with a null config, because the change itself was sent.
    return ok({{"config", config ? _nvm_config_to_dict(*config) : Json(nullptr)}});
  } catch (const std::exception& e) {
    // Covers the read as well as the write, so this error does not prove that the unit kept its
    // old settings.
    return api_error(209, std::string("Config apply failed: ") + e.what());
  }
}

// Unlike the hostname and role commands, this one is not refused in recovery; recovery only skips
// the reading of the stored flags.
Json ProtocolBridge::set_network_config(const std::string& mode,
                                        const std::optional<std::string>& ip,
                                        const std::optional<std::string>& netmask,
                                        const std::optional<std::string>& gateway,
                                        const std::optional<std::string>& dns,
                                        const std::optional<std::string>& hostname) {
  auto client = active_client.load();
  if (!client) return api_error(101, NOT_CONNECTED);

  // Accepts the mode in any case and with blanks around it, or as a digit: " static " becomes
  // "STATIC", and "1" means the same.
  const std::string normalised = upper_cased(trimmed(mode));
  int ip_mode = 0;
  if (normalised == "STATIC" || normalised == "1") {
    // Only presence is tested here. A malformed address is reported by the client as
    // InvalidValueError and becomes error 212.
    if (!ip || ip->empty()) return api_error(210, "Static IP address must be provided");
    ip_mode = qiro::IP_MODE_STATIC;
  } else if (normalised == "DHCP" || normalised == "0") {
    ip_mode = qiro::IP_MODE_DHCP;
  } else {
    return api_error(211, "Invalid IP mode '" + mode + "'. Must be 'DHCP' or 'STATIC'");
  }

  try {
    // The request carries the security flags too; resend the ones the unit has stored so
    // that changing the addressing does not switch them off. A unit in recovery has no
    // stored configuration to read them from.
    bool tls_enabled = false;
    bool auth_enabled = false;
    bool rawmac_enabled = false;
    if (!_active_is_recovery()) {
      if (auto config = client->get_config()) {
        tls_enabled = config->tls_enabled;
        auth_enabled = config->auth_enabled;
        rawmac_enabled = config->rawmac_enabled;
      }
    }
    client->set_network_config(ip_mode, ip, netmask, gateway, dns, tls_enabled, auth_enabled,
                               rawmac_enabled, hostname);
    // Echoes what was requested and reads nothing back. apply_unit_config does its own read-back
    // and allows for a unit that no longer answers at its old address.
    return ok({{"ip_mode", ip_mode == qiro::IP_MODE_STATIC ? "STATIC" : "DHCP"},
               {"ip", ip ? Json(*ip) : Json(nullptr)}});
  } catch (const qiro::InvalidValueError& e) {
    return api_error(212, std::string("Invalid IP address: ") + e.what());
  } catch (const std::exception& e) {
    return api_error(213, std::string("Failed to set network config: ") + e.what());
  }
}

Json ProtocolBridge::set_hostname(const std::string& hostname) {
  auto client = active_client.load();
  if (!client) return api_error(101, NOT_CONNECTED);
  if (_active_is_recovery())
    return api_error(207, "NVM3 configuration is not supported in Recovery Mode");
  // Trimmed before the length test, so surrounding blanks do not count towards the 31 characters.
  // The trimmed name is what is sent and returned.
  const std::string name = trimmed(hostname);
  if (qiro::utf8_length(name) > MAX_HOSTNAME_CHARS)
    return api_error(214, "Hostname exceeds maximum length of 31 characters");
  try {
    client->set_hostname(name);
    std::this_thread::sleep_for(PAUSE_AFTER_SET_HOSTNAME);
    // Refreshes the cached status, which holds the hostname as well. It passes the client used for
    // the change, so a reconnect during the pause cannot put this status on another unit.
    _store_status_for(client, client->get_status());
    return ok({{"hostname", name}});
  } catch (const std::exception& e) {
    return api_error(215, std::string("Failed to set hostname: ") + e.what());
  }
}

Json ProtocolBridge::set_role(int role) {
  auto client = active_client.load();
  if (!client) return api_error(101, NOT_CONNECTED);
  if (_active_is_recovery())
    return api_error(305, "Role switching is not supported in Recovery Mode");
  try {
    // 1 selects router and any other value coordinator, matching the codes config_json writes.
    client->set_role(role == 1 ? qiro::ROLE_ROUTER : qiro::ROLE_COORDINATOR);
    std::this_thread::sleep_for(PAUSE_AFTER_SET_ROLE);
    auto status = client->get_status();
    // The role change may alter what the status reports, so the new one is cached before it is
    // returned.
    _store_status_for(client, status);
    // A missing answer after the change gives a null status, not an error.
    return ok({{"status", status ? _status_to_dict(*status) : Json(nullptr)}});
  } catch (const std::exception& e) {
    return api_error(301, std::string("Setting role failed: ") + e.what());
  }
}

// There is no pause and no read-back here: ok means that the client call returned without an
// exception. When a document is applied, apply_unit_config reads the value back itself.
Json ProtocolBridge::set_tx_power(int power_dbm) {
  auto client = active_client.load();
  if (!client) return api_error(101, NOT_CONNECTED);
  if (_active_is_recovery())
    return api_error(306, "TX Power setting is not supported in Recovery Mode");
  try {
    client->set_tx_power(power_dbm);
    return ok();
  } catch (const std::exception& e) {
    return api_error(302, std::string("Set TX power failed: ") + e.what());
  }
}

// Also the second step of the master group in apply_unit_config, which uses it to switch automatic
// discovery on.
Json ProtocolBridge::reset_target() {
  auto client = active_client.load();
  if (!client) return api_error(101, NOT_CONNECTED);
  if (_active_is_recovery())
    return api_error(309, "Clearing the Master IP is not supported in Recovery Mode");
  try {
    client->reset_target();
    return ok();
  } catch (const std::exception& e) {
    return api_error(310, std::string("Clearing the Master IP failed: ") + e.what());
  }
}

// Needs only a connection. There is no recovery test, so the reset can also be sent to a unit in
// recovery mode.
Json ProtocolBridge::reset_nvram() {
  auto client = active_client.load();
  if (!client) return api_error(101, NOT_CONNECTED);
  try {
    client->reset_nvram();
    return ok();
  } catch (const std::exception& e) {
    return api_error(311, std::string("Reset NVRAM failed: ") + e.what());
  }
}

Json ProtocolBridge::ping() {
  auto client = active_client.load();
  if (!client) return api_error(101, NOT_CONNECTED);
  // The reply is judged only by whether the call throws; no round-trip time is returned.
  try {
    client->ping();
    return ok();
  } catch (const std::exception& e) {
    return api_error(312, std::string("Ping failed: ") + e.what());
  }
}

namespace {

const OperationRegistrar reg_save_config{
    "save_config",
    {{"mode", nullptr}, {"target_ip", nullptr}, {"auto_discover", false}},
    [](ProtocolBridge& b, const Args& a) {
      // The target address may be null and is then passed on as an empty optional, while the mode
      // is read as a required integer.
      return b.save_config(a.get<int>(0), a.get_optional<std::string>(1), a.get<bool>(2));
    }};

const OperationRegistrar reg_set_network_config{
    "set_network_config",
    {{"mode", nullptr},
     {"ip", Json()},
     {"netmask", Json()},
     {"gateway", Json()},
     {"dns", Json()},
     {"hostname", Json()}},
    [](ProtocolBridge& b, const Args& a) {
      // Only the mode is read as required text. The other five may be null and reach the method as
      // empty optionals; whether an address is needed is decided there, depending on the mode.
      return b.set_network_config(a.get<std::string>(0), a.get_optional<std::string>(1),
                                  a.get_optional<std::string>(2), a.get_optional<std::string>(3),
                                  a.get_optional<std::string>(4), a.get_optional<std::string>(5));
    }};

const OperationRegistrar reg_set_hostname{
    "set_hostname", {{"hostname", nullptr}}, [](ProtocolBridge& b, const Args& a) {
      return b.set_hostname(a.get<std::string>(0));
    }};

const OperationRegistrar reg_set_role{
    "set_role", {{"role", nullptr}}, [](ProtocolBridge& b, const Args& a) {
      return b.set_role(a.get<int>(0));
    }};

const OperationRegistrar reg_set_tx_power{
    "set_tx_power", {{"power_dbm", nullptr}}, [](ProtocolBridge& b, const Args& a) {
      return b.set_tx_power(a.get<int>(0));
    }};

const OperationRegistrar reg_reset_target{
    "reset_target", {}, [](ProtocolBridge& b, const Args&) { return b.reset_target(); }};

const OperationRegistrar reg_reset_nvram{
    "reset_nvram", {}, [](ProtocolBridge& b, const Args&) { return b.reset_nvram(); }};

const OperationRegistrar reg_ping{
    "ping", {}, [](ProtocolBridge& b, const Args&) { return b.ping(); }};

}  // namespace

}  // namespace qiro::app
