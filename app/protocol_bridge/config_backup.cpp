// Configuration backup and restore: the connected unit's stored configuration as one
// versioned document, a document checked and compared with the unit (nothing changed), and
// a document applied setting group by setting group through the configuration commands,
// each read back. A fleet backup gathers one document per unit over short-lived connections.
#include <chrono>
#include <ctime>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "protocol_bridge/api_result.hpp"
#include "protocol_bridge/app_info.hpp"
#include "protocol_bridge/operations.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "qiro/client.hpp"
#include "qiro/ipv4.hpp"
#include "qiro/utf8.hpp"
#include "platform/utf8_path.hpp"

namespace qiro::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* UNIT_FORMAT = "qiro-unit-config";
constexpr const char* FLEET_FORMAT = "qiro-fleet-config";
constexpr int FORMAT_VERSION = 1;
// Units of a fleet backup that are not the connected one are read over their own
// connection, which waits this long for each answer.
constexpr double FLEET_CLIENT_TIMEOUT = 3.0;
// A configuration document is a few hundred bytes; a fleet of a thousand units well under this.
constexpr std::uintmax_t MAX_CONFIG_FILE_SIZE = 4 * 1024 * 1024;
const std::vector<std::string> CONFIG_FILE_TYPES = {"Configuration (*.json)", "All files (*)"};

// The settings a document holds, in the order they are applied, each with the command
// group that changes it: hostname and role first, the IP settings last because the unit may
// move to another address once they change.
enum class Group { hostname, role, tx_power, master, network };
struct Setting {
  const char* key;
  Group group;
};
constexpr Setting SETTINGS[] = {
    {"hostname", Group::hostname},    {"role", Group::role},
    {"tx_power_dbm", Group::tx_power}, {"mode", Group::master},
    {"master_ip", Group::master},     {"master_port", Group::master},
    {"auto_discover", Group::master}, {"ip_mode", Group::network},
    {"ip_address", Group::network},   {"ip_netmask", Group::network},
    {"ip_gateway", Group::network},   {"ip_dns", Group::network},
};
constexpr Group GROUP_ORDER[] = {Group::hostname, Group::role, Group::tx_power, Group::master,
                                 Group::network};

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// The stored configuration in the document's form.
Json config_json(const qiro::models::BridgeNvmConfig& c) {
  Json j = Json::object();
  j["hostname"] = c.hostname;
  j["role"] = c.role == qiro::ROLE_ROUTER ? 1 : 0;
  j["tx_power_dbm"] = c.tx_power_dbm;
  j["mode"] = c.mode == qiro::MODE_CLIENT ? 1 : 0;
  j["master_ip"] = optional_text(c.target_ip);
  j["master_port"] = c.target_port;
  j["auto_discover"] = c.auto_discover;
  j["ip_mode"] = c.ip_mode == qiro::IP_MODE_STATIC ? "STATIC" : "DHCP";
  j["ip_address"] = optional_text(c.static_ip);
  j["ip_netmask"] = optional_text(c.static_netmask);
  j["ip_gateway"] = optional_text(c.static_gateway);
  j["ip_dns"] = optional_text(c.static_dns);
  return j;
}

std::string utc_now_text() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &now);
#else
  gmtime_r(&now, &tm);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// What every document begins with: its format and version, the application that wrote it
// and when.
Json document_head(const char* format) {
  Json doc = Json::object();
  doc["format"] = format;
  doc["format_version"] = FORMAT_VERSION;
  doc["app_version"] = make_app_info(std::nullopt)["app_version"];
  doc["created"] = utc_now_text();
  return doc;
}

Json unit_document(const qiro::models::BridgeStatus& status,
                   const qiro::models::BridgeNvmConfig& config) {
  Json unit = Json::object();
  unit["model"] = _status_model_name(status);
  unit["mac"] = status.ethernet_mac;
  unit["board"] = status.board_name;
  unit["hostname"] = status.hostname;
  unit["firmware_version"] = status.firmware_version;
  Json doc = document_head(UNIT_FORMAT);
  doc["unit"] = std::move(unit);
  doc["config"] = config_json(config);
  return doc;
}

// A document that cannot be applied; the message says which field and why.
struct DocumentError {
  std::string message;
};

const Json& field(const Json& object, const char* key, const std::string& path) {
  const auto it = object.find(key);
  if (it == object.end()) throw DocumentError{"'" + path + key + "' is missing"};
  return *it;
}

const Json& object_field(const Json& object, const char* key, const std::string& path) {
  const Json& v = field(object, key, path);
  if (!v.is_object()) throw DocumentError{"'" + path + key + "' must be an object"};
  return v;
}

int integer_field(const Json& config, const char* key, int low, int high) {
  const Json& v = field(config, key, "config.");
  const std::string name = std::string("'config.") + key + "'";
  if (!v.is_number_integer()) throw DocumentError{name + " must be an integer"};
  const auto n = v.get<std::int64_t>();
  if (n < low || n > high) {
    throw DocumentError{name + " must be between " + std::to_string(low) + " and " +
                        std::to_string(high)};
  }
  return static_cast<int>(n);
}

bool boolean_field(const Json& config, const char* key) {
  const Json& v = field(config, key, "config.");
  if (!v.is_boolean()) throw DocumentError{std::string("'config.") + key + "' must be true or false"};
  return v.get<bool>();
}

std::string text_field(const Json& config, const char* key) {
  const Json& v = field(config, key, "config.");
  if (!v.is_string()) throw DocumentError{std::string("'config.") + key + "' must be text"};
  return v.get<std::string>();
}

// An address or null; an address is checked with the rule the unit's settings use.
std::optional<std::string> address_field(const Json& config, const char* key) {
  const Json& v = field(config, key, "config.");
  if (v.is_null()) return std::nullopt;
  const std::string name = std::string("'config.") + key + "'";
  if (!v.is_string()) throw DocumentError{name + " must be an IPv4 address or null"};
  const std::string text = v.get<std::string>();
  if (!qiro::parse_ipv4(text)) throw DocumentError{name + " is not an IPv4 address: " + text};
  return text;
}

// Checks a unit document's format, version, field types and ranges with the rules of the
// configuration commands. Throws DocumentError.
void validate_document(const Json& doc) {
  if (!doc.is_object()) throw DocumentError{"the document is not a JSON object"};
  const Json& format = field(doc, "format", "");
  if (format != UNIT_FORMAT) {
    throw DocumentError{"'format' must be '" + std::string(UNIT_FORMAT) + "', not " +
                        format.dump()};
  }
  const Json& version = field(doc, "format_version", "");
  if (!version.is_number_integer() || version.get<std::int64_t>() != FORMAT_VERSION) {
    throw DocumentError{"format version " + version.dump() + " is not supported (this version reads " +
                        std::to_string(FORMAT_VERSION) + ")"};
  }
  const Json& unit = object_field(doc, "unit", "");
  if (!field(unit, "model", "unit.").is_string()) throw DocumentError{"'unit.model' must be text"};
  const Json& config = object_field(doc, "config", "");

  const std::string hostname = text_field(config, "hostname");
  if (qiro::utf8_length(hostname) > 31) {
    throw DocumentError{"'config.hostname' exceeds the maximum length of 31 characters"};
  }
  integer_field(config, "role", 0, 1);
  integer_field(config, "tx_power_dbm", -30, 30);
  integer_field(config, "mode", 0, 1);
  address_field(config, "master_ip");
  integer_field(config, "master_port", 1, 65535);
  boolean_field(config, "auto_discover");
  const std::string ip_mode = text_field(config, "ip_mode");
  if (ip_mode != "DHCP" && ip_mode != "STATIC") {
    throw DocumentError{"'config.ip_mode' must be 'DHCP' or 'STATIC', not '" + ip_mode + "'"};
  }
  const auto address = address_field(config, "ip_address");
  address_field(config, "ip_netmask");
  address_field(config, "ip_gateway");
  address_field(config, "ip_dns");
  if (ip_mode == "STATIC" && !address) {
    throw DocumentError{"'config.ip_address' must be given for STATIC addressing"};
  }
}

// Whether a setting counts for the comparison: the Master's address and port do not while
// the unit finds its Master itself, the static addresses do not under DHCP.
bool relevant(const Setting& s, const Json& wanted) {
  const std::string key = s.key;
  if (key == "master_ip" || key == "master_port") return !wanted["auto_discover"].get<bool>();
  if (key.rfind("ip_", 0) == 0 && key != "ip_mode") return wanted["ip_mode"] == "STATIC";
  return true;
}

Json differences(const Json& wanted, const Json& current) {
  Json list = Json::array();
  for (const Setting& s : SETTINGS) {
    if (!relevant(s, wanted) || wanted[s.key] == current[s.key]) continue;
    list.push_back(Json{{"setting", s.key}, {"current", current[s.key]}, {"document", wanted[s.key]}});
  }
  return list;
}

bool in_group(const Json& difference, Group group) {
  for (const Setting& s : SETTINGS) {
    if (difference["setting"] == s.key) return s.group == group;
  }
  return false;
}

std::optional<std::string> optional_member(const Json& config, const char* key) {
  const Json& v = config[key];
  return v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
}

}  // namespace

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
  auto client = active_client.load();
  if (!client) return api_error(101, NOT_CONNECTED);
  if (_active_is_recovery()) {
    return api_error(207, "NVM3 configuration is not supported in Recovery Mode");
  }
  try {
    Json result = _unit_document(*client);
    if (result["success"] == true) {
      const Json& unit = result["document"]["unit"];
      result["default_name"] = unit["hostname"].get<std::string>() + "-" +
                               result["document"]["created"].get<std::string>().substr(0, 10) +
                               ".json";
    }
    return result;
  } catch (const std::exception& e) {
    return api_error(220, std::string("Configuration backup failed: ") + e.what());
  }
}

Json ProtocolBridge::_compare_unit_config(const Json& document, bool confirm_other_model,
                                          std::shared_ptr<qiro::BridgeClient>& client,
                                          Json& current) {
  client = active_client.load();
  if (!client) return api_error(101, NOT_CONNECTED);
  if (_active_is_recovery()) {
    return api_error(207, "NVM3 configuration is not supported in Recovery Mode");
  }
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
    if (doc_model != unit_model && !confirm_other_model) {
      Json refused = api_error(222, "The document was made for a " + doc_model +
                                        ", this unit is a " + unit_model +
                                        "; confirm to apply it anyway");
      for (auto& [key, value] : result.items()) {
        if (key != "success") refused[key] = value;
      }
      return refused;
    }
    return result;
  } catch (const std::exception& e) {
    return api_error(204, std::string("Config query failed: ") + e.what());
  }
}

Json ProtocolBridge::import_unit_config(const Json& document) {
  std::shared_ptr<qiro::BridgeClient> client;
  Json current;
  Json result = _compare_unit_config(document, true, client, current);
  return result;
}

Json ProtocolBridge::apply_unit_config(const Json& document, bool confirm_other_model) {
  std::shared_ptr<qiro::BridgeClient> client;
  Json current;
  Json compared = _compare_unit_config(document, confirm_other_model, client, current);
  if (compared["success"] != true) return compared;
  const Json& wanted = document["config"];
  const Json& diffs = compared["differences"];

  Json results = Json::array();
  std::size_t failed = 0;
  for (Group group : GROUP_ORDER) {
    Json changes = Json::array();
    for (const Json& d : diffs) {
      if (in_group(d, group)) changes.push_back(d);
    }
    if (changes.empty()) continue;

    Json outcome;
    switch (group) {
      case Group::hostname:
        outcome = set_hostname(wanted["hostname"].get<std::string>());
        break;
      case Group::role:
        outcome = set_role(wanted["role"].get<int>());
        break;
      case Group::tx_power:
        outcome = set_tx_power(wanted["tx_power_dbm"].get<int>());
        break;
      case Group::master:
        // Automatic Master discovery is switched on by clearing the Master address, which
        // leaves the mode as it is: a mode that differs is sent first.
        if (wanted["auto_discover"].get<bool>()) {
          if (current["mode"] != wanted["mode"]) {
            outcome = _save_master_config(wanted["mode"].get<int>(), std::nullopt,
                                          qiro::DEFAULT_MGMT_PORT, false);
          }
          if (outcome.is_null() || outcome["success"] == true) outcome = reset_target();
        } else {
          outcome = _save_master_config(wanted["mode"].get<int>(),
                                        optional_member(wanted, "master_ip"),
                                        wanted["master_port"].get<int>(), false);
        }
        break;
      case Group::network:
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
    if (outcome["success"] == true) {
      try {
        if (auto config = client->get_config()) stored = config_json(*config);
      } catch (const std::exception&) {
      }
    }
    for (const Json& change : changes) {
      const std::string key = change["setting"].get<std::string>();
      Json entry = Json{{"setting", key}, {"document", change["document"]}};
      if (outcome["success"] != true) {
        entry["success"] = false;
        entry["error"] = outcome["error"];
      } else if (!stored) {
        entry["success"] = group == Group::network;
        entry["confirmed"] = false;
        if (group != Group::network) {
          entry["error"] = error_text(223, "The unit did not report its configuration after the change");
        }
      } else if ((*stored)[key] != change["document"]) {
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
  if (failed > 0) {
    Json result = api_error(224, "Failed on " + std::to_string(failed) + " of " +
                                     std::to_string(results.size()) + " settings");
    result["results"] = std::move(results);
    return result;
  }
  return ok({{"results", std::move(results)}});
}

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
        std::lock_guard conn(_conn_lock);
        if (active_host == ip && active_port.load() == port) active = active_client.load();
      }
      if (active) {
        outcome = _unit_document(*active);
      } else {
        // Another unit: a connection of its own, without log relay, closed on every path.
        qiro::BridgeClient client(ip, port, FLEET_CLIENT_TIMEOUT, [](const std::string&) {});
        auto scope = client.enter();
        outcome = _unit_document(client);
      }
    } catch (const std::exception& e) {
      outcome = api_error(220, std::string("Configuration backup failed: ") + e.what());
    }
    Json entry = Json{{"ip", ip}, {"port", port}};
    for (auto& [key, value] : outcome.items()) entry[key] = value;
    if (entry["success"] != true) ++failed;
    entries.push_back(std::move(entry));
  }
  Json doc = document_head(FLEET_FORMAT);
  doc["units"] = std::move(entries);
  Json result = ok({{"document", std::move(doc)},
                    {"default_name", "fleet-" + utc_now_text().substr(0, 10) + ".json"},
                    {"failed", failed}});
  return result;
}

Json ProtocolBridge::select_config_file(const std::string& title) {
  const auto window = _window.load();
  if (!window || _window_closed.load()) return api_error(501, "Window not initialized");
  try {
    const auto chosen = _choose_local_file(*window, CONFIG_FILE_TYPES, title);
    if (const Json* refusal = std::get_if<Json>(&chosen)) return *refusal;
    const std::string& path = std::get<std::string>(chosen);
    const fs::path file = path_from_utf8(path);
    std::error_code ec;
    // The same rule as for firmware files: a path the window does not let the page read
    // counts as missing.
    if (!window->may_read_local_file(path) || !fs::is_regular_file(file, ec)) {
      return api_error(225, "Configuration file not found: " + utf8_from_path(file.filename()));
    }
    if (fs::file_size(file, ec) > MAX_CONFIG_FILE_SIZE || ec) {
      return api_error(226, "Failed to read configuration file: the file is too large");
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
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
      return b.select_config_file(a.get_optional<std::string>(0).value_or(""));
    }};

}  // namespace

}  // namespace qiro::app
