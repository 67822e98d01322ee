// The configuration document of one unit or of a fleet: the form in which the connected
// unit's stored configuration is exported, checked, compared with a unit and applied.
// The operations on it are in config_backup.cpp.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "qiro/models.hpp"

namespace qiro::app {

inline constexpr const char* UNIT_CONFIG_FORMAT = "qiro-unit-config";
inline constexpr const char* FLEET_CONFIG_FORMAT = "qiro-fleet-config";
inline constexpr int CONFIG_FORMAT_VERSION = 1;

// The settings a document holds fall into the command groups that change them, applied in
// this order: hostname and role first, the IP settings last because the unit may move to
// another address once they change.
enum class ConfigGroup { hostname, role, tx_power, master, network };
inline constexpr ConfigGroup CONFIG_GROUP_ORDER[] = {ConfigGroup::hostname, ConfigGroup::role,
                                                     ConfigGroup::tx_power, ConfigGroup::master,
                                                     ConfigGroup::network};

// A document that cannot be applied; the message says which field and why.
struct DocumentError {
  std::string message;
};

// The stored configuration in the document's form.
nlohmann::ordered_json config_json(const qiro::models::BridgeNvmConfig& c);

// Now, as documents write their time: "2024-05-01T12:00:00Z".
std::string utc_now_text();

// What every document begins with: its format and version, the application that wrote it
// and when.
nlohmann::ordered_json document_head(const char* format);

// A unit's document: what the unit is, and its stored configuration.
nlohmann::ordered_json unit_document(const qiro::models::BridgeStatus& status,
                                     const qiro::models::BridgeNvmConfig& config);

// Checks a unit document's format, version, field types and ranges with the rules of the
// configuration commands. Throws DocumentError.
void validate_document(const nlohmann::ordered_json& doc);

// The settings in which a unit's configuration (`current`, in the document's form) differs
// from a document's (`wanted`), each {"setting", "current", "document"}, in the order
// they are applied; settings that do not count (see relevant) are left out.
nlohmann::ordered_json differences(const nlohmann::ordered_json& wanted,
                                   const nlohmann::ordered_json& current);

// Whether a difference's setting belongs to the group.
bool in_group(const nlohmann::ordered_json& difference, ConfigGroup group);

// A text member of a checked configuration that may be null.
std::optional<std::string> optional_member(const nlohmann::ordered_json& config, const char* key);

}  // namespace qiro::app
