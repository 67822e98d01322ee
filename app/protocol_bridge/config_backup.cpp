// Configuration backup and restore: the connected unit's stored configuration as one
// versioned document (config_document.hpp), a document checked and compared with the unit
// (nothing changed), and a document applied setting group by setting group through the
// configuration commands, each read back. A fleet backup gathers one document per unit over
// short-lived connections.
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "protocol_bridge/api_result.hpp"
#include "protocol_bridge/config_document.hpp"
#include "protocol_bridge/operations.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "qiro/client.hpp"
#include "platform/utf8_path.hpp"

namespace qiro::app {
namespace {

namespace fs = std::filesystem;

// Units of a fleet backup that are not the connected one are read over their own
// connection, which waits this long for each answer.
constexpr double FLEET_CLIENT_TIMEOUT = 3.0;
// A configuration document is a few hundred bytes; a fleet of a thousand units well under this.
constexpr std::uintmax_t MAX_CONFIG_FILE_SIZE = 4 * 1024 * 1024;
const std::vector<std::string> CONFIG_FILE_TYPES = {"Configuration (*.json)", "All files (*)"};

}  // namespace

// Reads the status before the configuration because only a unit outside recovery has one to give.
// Recovery is judged from the status just read, not from _active_is_recovery(), so this also works
// for a client that is not the active one, as in a fleet backup. Exceptions are left to the
// callers, and both turn them into error 220.
Json ProtocolBridge::_unit_document(qiro::BridgeClient& client) {
  auto status = client.get_status();
  if (!status) return api_error(202, "Timeout querying status");
  if (status->is_recovery()) {
    return api_error(207, "NVM3 configuration is not supported in Recovery Mode");
  }
  auto config = client.get_config();
  if (!config) return api_error(203, "Timeout querying config");
  return ok({{"document", unit_document(*status, *config)}});
}

Json ProtocolBridge::export_unit_config() {
  // The local shared_ptr keeps this client alive for the whole call, even if active_client is
  // replaced meanwhile.
  auto client = active_client.load();
  if (!client) return api_error(101, NOT_CONNECTED);
  if (_active_is_recovery()) {
    return api_error(207, "NVM3 configuration is not supported in Recovery Mode");
  }
  try {
    Json result = _unit_document(*client);
    if (result["success"] == true) {
      const Json& unit = result["document"]["unit"];
      // The first ten characters of the creation time are its date: hostname "bridge-7" and
      // "2024-05-01T12:00:00Z" give "bridge-7-2024-05-01.json". The hostname is the one from the
      // status, not the one in the stored configuration.
      result["default_name"] = unit["hostname"].get<std::string>() + "-" +
                               result["document"]["created"].get<std::string>().substr(0, 10) +
                               ".json";
    }
    return result;
  } catch (const std::exception& e) {
    return api_error(220, std::string("Configuration backup failed: ") + e.what());
  }
}

// Shared first half of import_unit_config and apply_unit_config. It sends queries but no change.
// `client` and `current` are outputs: the connection that was compared and the unit's
// configuration before any change, which apply_unit_config needs for its read-back and for its
// decision about the mode. `current` is filled only once the configuration has been read, so
// callers must look at "success" first.
Json ProtocolBridge::_compare_unit_config(const Json& document, bool confirm_other_model,
                                          std::shared_ptr<qiro::BridgeClient>& client,
                                          Json& current) {
  client = active_client.load();
  if (!client) return api_error(101, NOT_CONNECTED);
  if (_active_is_recovery()) {
    return api_error(207, "NVM3 configuration is not supported in Recovery Mode");
  }
  // DocumentError does not derive from std::exception, so it needs a handler of its own. The check
  // must come before the code below, which indexes the const document without looking for missing
  // members; nlohmann::json leaves that undefined when a key is absent.
  try {
    validate_document(document);
  } catch (const DocumentError& e) {
    return api_error(221, "Invalid configuration document: " + e.message);
  }
  try {
    auto status = active_status.load();
    if (!status) status = std::make_shared<const qiro::models::BridgeStatus>(*client->get_status());
    auto config = client->get_config();
    if (!config) return api_error(203, "Timeout querying config");
    current = config_json(*config);
    const std::string unit_model = _status_model_name(*status);
    const std::string doc_model = document["unit"]["model"].get<std::string>();
    Json result = ok({{"differences", differences(document["config"], current)},
                      {"document_model", doc_model},
                      {"unit_model", unit_model},
                      {"other_model", doc_model != unit_model}});
    // Without confirmation another model is a refusal, but one that still carries the whole
    // comparison, so the caller can show what would change before asking again.
    if (doc_model != unit_model && !confirm_other_model) {
      Json refused = api_error(222, "The document was made for a " + doc_model +
                                        ", this unit is a " + unit_model +
                                        "; confirm to apply it anyway");
      for (auto& [key, value] : result.items()) {
        // "success" is left out of the copy; otherwise the comparison's success would overwrite
        // the refusal's failure.
        if (key != "success") refused[key] = value;
      }
      return refused;
    }
    return result;
  } catch (const std::exception& e) {
    return api_error(204, std::string("Config query failed: ") + e.what());
  }
}

// The dry run of apply_unit_config. It passes true for the confirmation so that a document of
// another model is still compared; "other_model" in the result tells the caller about the
// mismatch.
Json ProtocolBridge::import_unit_config(const Json& document) {
  std::shared_ptr<qiro::BridgeClient> client;
  Json current;
  Json result = _compare_unit_config(document, true, client, current);
  return result;
}

// Sends one command sequence per group that has differences, in CONFIG_GROUP_ORDER, and reads the
// configuration back after each one that succeeded. A failed group does not stop the later ones,
// and nothing is rolled back, so a partly applied document is a normal outcome; "results" holds
// one entry per differing setting.
Json ProtocolBridge::apply_unit_config(const Json& document, bool confirm_other_model) {
  std::shared_ptr<qiro::BridgeClient> client;
  Json current;
  Json compared = _compare_unit_config(document, confirm_other_model, client, current);
  if (compared["success"] != true) return compared;
  const Json& wanted = document["config"];
  const Json& diffs = compared["differences"];

  Json results = Json::array();
  std::size_t failed = 0;
  for (ConfigGroup group : CONFIG_GROUP_ORDER) {
    Json changes = Json::array();
    // Collects this group's differences. If only hostname and ip_address differ, the hostname and
    // network groups each send their command, and role, tx_power and master are skipped without
    // contacting the unit.
    for (const Json& d : diffs) {
      if (in_group(d, group)) changes.push_back(d);
    }
    if (changes.empty()) continue;

    Json outcome;
    switch (group) {
      case ConfigGroup::hostname:
        outcome = set_hostname(wanted["hostname"].get<std::string>());
        break;
      case ConfigGroup::role:
        outcome = set_role(wanted["role"].get<int>());
        break;
      case ConfigGroup::tx_power:
        outcome = set_tx_power(wanted["tx_power_dbm"].get<int>());
        break;
      case ConfigGroup::master:
        // Automatic Master discovery is switched on by clearing the Master address, which
        // leaves the mode as it is: a mode that differs is sent first.
        if (wanted["auto_discover"].get<bool>()) {
          // `current` dates from before the first command. If the mode already matches, `outcome`
          // stays null, and the next step takes that as nothing to wait for.
          if (current["mode"] != wanted["mode"]) {
            outcome = _save_master_config(wanted["mode"].get<int>(), std::nullopt,
                                          qiro::DEFAULT_MGMT_PORT, false);
          }
          // The null test must come first, since it covers the case where no mode was sent. When
          // sending the mode failed, reset_target is not called and that failure stands for the
          // whole group.
          if (outcome.is_null() || outcome["success"] == true) outcome = reset_target();
        } else {
          // Mode, address and port travel in one command, so all three are sent even if only one
          // of them differs. A null master_ip becomes an empty optional.
          outcome = _save_master_config(wanted["mode"].get<int>(),
                                        optional_member(wanted, "master_ip"),
                                        wanted["master_port"].get<int>(), false);
        }
        break;
      case ConfigGroup::network:
        // The whole addressing is sent together, whichever part differs. The command also has a
        // place for the hostname, so the document's goes along, the same one the hostname group
        // works with.
        outcome = set_network_config(wanted["ip_mode"].get<std::string>(),
                                     optional_member(wanted, "ip_address"),
                                     optional_member(wanted, "ip_netmask"),
                                     optional_member(wanted, "ip_gateway"),
                                     optional_member(wanted, "ip_dns"),
                                     wanted["hostname"].get<std::string>());
        break;
    }

    // Read back what the unit stored now. After an IP change the unit may have moved and no
    // longer answer here; its settings then stay unconfirmed rather than failed.
    std::optional<Json> stored;
    // A single read serves all changes of the group. After a failed command nothing is read, and
    // `stored` stays empty.
    if (outcome["success"] == true) {
      // A read that throws is not a failure of the command. It leaves `stored` empty, just like a
      // read without an answer, and the loop below decides by group what that means.
      try {
        if (auto config = client->get_config()) stored = config_json(*config);
      } catch (const std::exception&) {
      }
    }
    for (const Json& change : changes) {
      const std::string key = change["setting"].get<std::string>();
      Json entry = Json{{"setting", key}, {"document", change["document"]}};
      // Every setting of the group shares the fate of its command, so each gets the same error.
      if (outcome["success"] != true) {
        entry["success"] = false;
        entry["error"] = outcome["error"];
      } else if (!stored) {
        // Only the network group may succeed without a read-back, with "confirmed" false to show
        // it. For the other groups a missing answer counts as a failure.
        entry["success"] = group == ConfigGroup::network;
        entry["confirmed"] = false;
        if (group != ConfigGroup::network) {
          entry["error"] = error_text(223, "The unit did not report its configuration after the change");
        }
      } else if ((*stored)[key] != change["document"]) {
        // The command was accepted, but the unit stored something else. With 10 in the document
        // and 8 read back, the text says "tx_power_dbm read back as 8, not 10".
        entry["success"] = false;
        entry["read_back"] = (*stored)[key];
        entry["error"] = error_text(223, key + " read back as " + (*stored)[key].dump() +
                                             ", not " + change["document"].dump());
      } else {
        entry["success"] = true;
        entry["read_back"] = (*stored)[key];
      }
      if (entry["success"] != true) ++failed;
      results.push_back(std::move(entry));
    }
  }
  // Counts settings, not groups: a failed network command with three differing settings adds
  // three. The size must be taken here, before the next line moves `results` away.
  Json result = tally_result(224, failed, results.size(), "settings");
  result["results"] = std::move(results);
  return result;
}

// Visits the units one after another. A unit that cannot be read becomes an entry with its error
// and the run goes on, while a malformed list entry throws InvalidParams and ends the call without
// a document, even if earlier units were already read.
Json ProtocolBridge::export_units_config(const Json& units) {
  if (!units.is_array()) throw InvalidParams("Invalid params for export_units_config: 'units' must be a list");
  Json entries = Json::array();
  std::size_t failed = 0;
  for (const Json& target : units) {
    if (!target.is_object() || !target.contains("ip") || !target["ip"].is_string()) {
      throw InvalidParams("Invalid params for export_units_config: each unit needs an 'ip' text");
    }
    const std::string ip = target["ip"].get<std::string>();
    const int port = target.value("port", qiro::DEFAULT_MGMT_PORT);
    Json outcome;
    try {
      std::shared_ptr<qiro::BridgeClient> active;
      {
        // Host, port and client are compared and fetched under one lock so that they belong to the
        // same connection. The lock ends with this block, before the slow queries, and the
        // shared_ptr keeps the client usable afterwards.
        std::lock_guard conn(_conn_lock);
        if (active_host == ip && active_port.load() == port) active = active_client.load();
      }
      if (active) {
        outcome = _unit_document(*active);
      } else {
        // Another unit: a connection of its own, without log relay, closed on every path.
        qiro::BridgeClient client(ip, port, FLEET_CLIENT_TIMEOUT, [](const std::string&) {});
        // `scope` is declared after `client` and so is destroyed before it, also when the query
        // throws.
        auto scope = client.enter();
        outcome = _unit_document(client);
      }
    } catch (const std::exception& e) {
      outcome = api_error(220, std::string("Configuration backup failed: ") + e.what());
    }
    Json entry = Json{{"ip", ip}, {"port", port}};
    // Puts the outcome beside ip and port, so an entry holds either a "document" or an error, and
    // "success" in both cases.
    for (auto& [key, value] : outcome.items()) entry[key] = value;
    if (entry["success"] != true) ++failed;
    entries.push_back(std::move(entry));
  }
  Json doc = document_head(FLEET_CONFIG_FORMAT);
  doc["units"] = std::move(entries);
  // The call reports ok however many units failed; the caller has to look at "failed". An empty
  // list gives a document with no units and a count of 0.
  Json result = ok({{"document", std::move(doc)},
                    {"default_name", "fleet-" + utc_now_text().substr(0, 10) + ".json"},
                    {"failed", failed}});
  return result;
}

// Lets the user choose a file and returns it parsed, but checked only for being JSON. Format,
// version and ranges are checked later by validate_document, when the document is compared or
// applied.
Json ProtocolBridge::select_config_file(const std::string& title) {
  const auto window = _window.load();
  if (!window || _window_closed.load()) return api_error(501, "Window not initialized");
  try {
    const auto chosen = _choose_local_file(*window, CONFIG_FILE_TYPES, title);
    // The choice holds either a ready reply, handed on unchanged, or the chosen path.
    if (const Json* refusal = std::get_if<Json>(&chosen)) return *refusal;
    const std::string& path = std::get<std::string>(chosen);
    const fs::path file = path_from_utf8(path);
    std::error_code ec;
    // The same rule as for firmware files: a path the window does not let the page read
    // counts as missing.
    if (!window->may_read_local_file(path) || !fs::is_regular_file(file, ec)) {
      return api_error(225, "Configuration file not found: " + utf8_from_path(file.filename()));
    }
    // The limit is 4194304 bytes, and a file of exactly that size still passes. The size is tested
    // before the read because the whole file goes into memory.
    if (fs::file_size(file, ec) > MAX_CONFIG_FILE_SIZE || ec) {
      return api_error(226, "Failed to read configuration file: the file is too large");
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // Catches a file that could not be opened. An empty file gets past this test and is turned
    // down by the parser below with error 221.
    if (!in && !in.eof()) return api_error(226, "Failed to read configuration file: read error");
    Json document;
    try {
      document = Json::parse(text.str());
    } catch (const std::exception& e) {
      return api_error(221, std::string("Invalid configuration document: not JSON (") + e.what() + ")");
    }
    return ok({{"file_name", utf8_from_path(file.filename())}, {"document", std::move(document)}});
  } catch (const std::exception& e) {
    return api_error(226, std::string("Failed to read configuration file: ") + e.what());
  }
}

namespace {

// The registrars are namespace-scope constants, so their constructors run during static
// initialisation. The index given to a.get in each lambda is the position in the parameter list
// beside it; the two must be changed together.
const OperationRegistrar reg_export_unit_config{
    "export_unit_config", {}, [](ProtocolBridge& b, const Args&) { return b.export_unit_config(); }};
const OperationRegistrar reg_import_unit_config{
    "import_unit_config", {{"document", nullptr}},
    [](ProtocolBridge& b, const Args& a) { return b.import_unit_config(a.get<Json>(0)); }};
const OperationRegistrar reg_apply_unit_config{
    "apply_unit_config", {{"document", nullptr}, {"confirm_other_model", false}},
    [](ProtocolBridge& b, const Args& a) {
      return b.apply_unit_config(a.get<Json>(0), a.get<bool>(1));
    }};
const OperationRegistrar reg_export_units_config{
    "export_units_config", {{"units", nullptr}},
    [](ProtocolBridge& b, const Args& a) { return b.export_units_config(a.get<Json>(0)); }};
const OperationRegistrar reg_select_config_file{
    "select_config_file", {{"title", Json()}}, [](ProtocolBridge& b, const Args& a) {
      // A title that is absent or null becomes an empty string.
      return b.select_config_file(a.get_optional<std::string>(0).value_or(""));
    }};

}  // namespace

}  // namespace qiro::app
