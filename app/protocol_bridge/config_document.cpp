/*
 * Builds, checks and compares configuration documents without talking to a unit. One table names
 * the settings, their order and the command group of each; the comparison and the group lookup
 * both run over it. config_json brings a unit's stored configuration into the same form as a
 * document's "config" part, so the two can be compared value by value. A document from outside
 * must pass validate_document first, because the comparison and optional_member index it without
 * checking that members exist.
 */
#include "protocol_bridge/config_document.hpp"

#include <chrono>
#include <cstdint>
#include <ctime>

#include "json_text.hpp"
#include "protocol_bridge/app_info.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "qiro/constants.hpp"
#include "qiro/ipv4.hpp"
#include "qiro/utf8.hpp"

namespace qiro::app {

using Json = nlohmann::ordered_json;

namespace {

// The settings a document holds, in the order they are applied, each with the command
// group that changes it.
struct Setting {
  // Must be spelled as in config_json and validate_document, since it indexes both sides of the
  // comparison.
  const char* key;
  ConfigGroup group;
};
// The order here is the order of the differences and should follow CONFIG_GROUP_ORDER. A setting
// missing from this table is neither compared nor applied, even if the document contains it.
constexpr Setting SETTINGS[] = {
    {"hostname", ConfigGroup::hostname},     {"role", ConfigGroup::role},
    {"tx_power_dbm", ConfigGroup::tx_power}, {"mode", ConfigGroup::master},
    {"master_ip", ConfigGroup::master},      {"master_port", ConfigGroup::master},
    {"auto_discover", ConfigGroup::master},  {"ip_mode", ConfigGroup::network},
    {"ip_address", ConfigGroup::network},    {"ip_netmask", ConfigGroup::network},
    {"ip_gateway", ConfigGroup::network},    {"ip_dns", ConfigGroup::network},
};

// `path` is only the prefix for the message and brings its own dot: "unit." and "model" give
// "'unit.model' is missing". The result refers into `object` and lives no longer than it.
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
  // A number written as 5.0 is a floating-point value in JSON and is refused here.
  if (!v.is_number_integer()) throw DocumentError{name + " must be an integer"};
  // Read as 64 bits and narrowed only after the range test: 4294967297 read straight into a 32-bit
  // int would typically become 1 and pass as a port.
  const auto n = v.get<std::int64_t>();
  if (n < low || n > high) {
    throw DocumentError{name + " must be between " + std::to_string(low) + " and " +
                        std::to_string(high)};
  }
  return static_cast<int>(n);
}

bool boolean_field(const Json& config, const char* key) {
  const Json& v = field(config, key, "config.");
  if (!v.is_boolean())
    throw DocumentError{std::string("'config.") + key + "' must be true or false"};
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
  // Null is a valid value, but a missing member is not: field() above has already thrown for that.
  if (v.is_null()) return std::nullopt;
  const std::string name = std::string("'config.") + key + "'";
  if (!v.is_string()) throw DocumentError{name + " must be an IPv4 address or null"};
  const std::string text = v.get<std::string>();
  if (!qiro::parse_ipv4(text)) throw DocumentError{name + " is not an IPv4 address: " + text};
  return text;
}

// Whether a setting counts for the comparison: the Master's address and port do not while
// the unit finds its Master itself, the static addresses do not under DHCP.
bool relevant(const Setting& s, const Json& wanted) {
  const std::string key = s.key;
  // The wanted side decides, not the unit's current state. Needs a checked document, because
  // auto_discover is read without a test.
  if (key == "master_ip" || key == "master_port") return !wanted["auto_discover"].get<bool>();
  // The prefix also matches ip_mode itself, which must always count, or a change between DHCP and
  // STATIC would go unnoticed. A unit that still stores a static address shows no difference there
  // against a DHCP document.
  if (key.rfind("ip_", 0) == 0 && key != "ip_mode") return wanted["ip_mode"] == "STATIC";
  return true;
}

}  // namespace

// Turns the protocol's constants into the document's own codes: role 1 is router and mode 1 is
// client, the same codes that set_role and save_config take. The TLS, authentication and raw MAC
// flags of the stored configuration are not included, so applying a document does not compare
// them.
Json config_json(const qiro::models::BridgeNvmConfig& c) {
  Json j = Json::object();
  j["hostname"] = c.hostname;
  j["role"] = c.role == qiro::ROLE_ROUTER ? 1 : 0;
  j["tx_power_dbm"] = c.tx_power_dbm;
  j["mode"] = c.mode == qiro::MODE_CLIENT ? 1 : 0;
  j["master_ip"] = optional_json(c.target_ip);
  j["master_port"] = c.target_port;
  j["auto_discover"] = c.auto_discover;
  j["ip_mode"] = c.ip_mode == qiro::IP_MODE_STATIC ? "STATIC" : "DHCP";
  j["ip_address"] = optional_json(c.static_ip);
  j["ip_netmask"] = optional_json(c.static_netmask);
  j["ip_gateway"] = optional_json(c.static_gateway);
  j["ip_dns"] = optional_json(c.static_dns);
  return j;
}

std::string utc_now_text() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
#ifdef _WIN32
  // The two platforms take the same arguments in opposite order.
  gmtime_s(&tm, &now);
#else
  gmtime_r(&now, &tm);
#endif
  char text[32];
  // The result has a fixed form of 20 characters, well within the buffer. File names use its first
  // ten, the date, so that part must stay in front.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

Json document_head(const char* format) {
  Json doc = Json::object();
  doc["format"] = format;
  doc["format_version"] = CONFIG_FORMAT_VERSION;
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
  // The hostname the unit reports in its status; the stored one is in "config", and only that one
  // is compared and applied.
  unit["hostname"] = status.hostname;
  unit["firmware_version"] = status.firmware_version;
  Json doc = document_head(UNIT_CONFIG_FORMAT);
  doc["unit"] = std::move(unit);
  doc["config"] = config_json(config);
  return doc;
}

// Stops at the first problem, so the message names one field. Members it does not know are
// ignored. After it returns, every setting in the table is present with the right type, which the
// unchecked indexing elsewhere relies on.
void validate_document(const Json& doc) {
  if (!doc.is_object()) throw DocumentError{"the document is not a JSON object"};
  const Json& format = field(doc, "format", "");
  // Tested before the version, so that a fleet document is refused for its format. A format that
  // is not text compares unequal and is refused too.
  if (format != UNIT_CONFIG_FORMAT) {
    throw DocumentError{"'format' must be '" + std::string(UNIT_CONFIG_FORMAT) + "', not " +
                        format.dump()};
  }
  const Json& version = field(doc, "format_version", "");
  // The type test has to come first: reading a version given as the text "1" as a number would
  // throw a JSON exception instead of a DocumentError.
  if (!version.is_number_integer() || version.get<std::int64_t>() != CONFIG_FORMAT_VERSION) {
    throw DocumentError{"format version " + version.dump() +
                        " is not supported (this version reads " +
                        std::to_string(CONFIG_FORMAT_VERSION) + ")"};
  }
  const Json& unit = object_field(doc, "unit", "");
  if (!field(unit, "model", "unit.").is_string()) throw DocumentError{"'unit.model' must be text"};
  const Json& config = object_field(doc, "config", "");

  const std::string hostname = text_field(config, "hostname");
  // Counts characters, not bytes, like set_hostname, whose limit MAX_HOSTNAME_CHARS has to stay
  // equal to this one.
  if (qiro::utf8_length(hostname) > 31) {
    throw DocumentError{"'config.hostname' exceeds the maximum length of 31 characters"};
  }
  integer_field(config, "role", 0, 1);
  integer_field(config, "tx_power_dbm", -30, 30);
  integer_field(config, "mode", 0, 1);
  // Called for the check alone. Address and port must be valid even if auto_discover later makes
  // them irrelevant.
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
  // STATIC requires only the address itself; netmask, gateway and DNS may be null.
  if (ip_mode == "STATIC" && !address) {
    throw DocumentError{"'config.ip_address' must be given for STATIC addressing"};
  }
}

Json differences(const Json& wanted, const Json& current) {
  Json list = Json::array();
  for (const Setting& s : SETTINGS) {
    // Values are compared as JSON, so null equals null and a text differs from null. Both sides
    // must contain every key of the table.
    if (!relevant(s, wanted) || wanted[s.key] == current[s.key]) continue;
    list.push_back(
        Json{{"setting", s.key}, {"current", current[s.key]}, {"document", wanted[s.key]}});
  }
  return list;
}

bool in_group(const Json& difference, ConfigGroup group) {
  for (const Setting& s : SETTINGS) {
    // Keys are unique in the table, so the first match settles the answer. An unknown setting
    // belongs to no group.
    if (difference["setting"] == s.key) return s.group == group;
  }
  return false;
}

std::optional<std::string> optional_member(const Json& config, const char* key) {
  // The member must exist, because indexing a const object with a missing key is undefined. A
  // value that is neither null nor text makes get throw.
  const Json& v = config[key];
  return v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
}

}  // namespace qiro::app
