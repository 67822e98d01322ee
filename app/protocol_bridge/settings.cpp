// The settings file and the saved units: the page's language and the units connected to
// most recently, newest first. Every change reads the whole file, changes one key and
// writes the whole object back, so keys this code does not know survive.
#include <algorithm>
#include <chrono>
#include <exception>

#include "log.hpp"
#include "protocol_bridge/api_result.hpp"
#include "protocol_bridge/operations.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "protocol_bridge/settings_file.hpp"

namespace qiro::app {
namespace {

namespace fs = std::filesystem;

auto logger() {
  return module_logger("protocol_bridge");
}

bool is_ui_language(std::string_view code) {
  return std::find(std::begin(UI_LANGUAGES), std::end(UI_LANGUAGES), code) !=
         std::end(UI_LANGUAGES);
}

// The value of a member as text, when the object has it and it is text.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool member_equals_text(const Json& object, const char* key, const std::string& text) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

bool member_is_true(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An argument the page sent that is not text, shown as its JSON text in error messages.
std::string argument_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

Json ProtocolBridge::_read_settings() {
  SettingsLoad load = load_settings_file(settings_path);
  if (load.error) {
    logger()->warn("Ignoring unreadable settings {}: {}", path_text(settings_path), *load.error);
  }
  return std::move(load.settings);
}

void ProtocolBridge::_write_settings(const Json& settings) {
  save_settings_file(settings_path, settings);
}

Json ProtocolBridge::_saved_devices(const Json& settings) {
  Json devices = Json::array();
  const Json* saved = member(settings, "saved_devices");
  if (saved == nullptr || !saved->is_array()) return devices;
  for (const Json& entry : *saved) {
    const Json* ip = member(entry, "ip");
    if (ip != nullptr && ip->is_string()) devices.push_back(entry);
  }
  return devices;
}

Json ProtocolBridge::get_ui_settings() {
  // Without the in-process lock: a write never changes the file in place, it renames a
  // complete file over it. The file lock keeps other instances' writers out meanwhile.
  const auto file_lock = lock_settings_for_read(settings_path, _settings_lock_wait);
  const Json settings = _read_settings();
  const Json* language = member(settings, "language");
  if (language != nullptr && language->is_string() &&
      is_ui_language(language->get_ref<const std::string&>())) {
    return ok({{"language", *language}});
  }
  return ok({{"language", DEFAULT_UI_LANGUAGE}});
}

Json ProtocolBridge::set_language(const std::string& language) {
  if (!is_ui_language(language)) {
    return api_error(502, "Unsupported UI language '" + language + "'");
  }
  try {
    std::lock_guard lock(_settings_lock);
    const auto file_lock = lock_settings_for_change(settings_path, _settings_lock_wait);
    Json settings = _read_settings();
    settings["language"] = language;
    _write_settings(settings);
  } catch (const std::system_error& e) {
    return api_error(503, std::string("Failed to save UI settings: ") + e.what());
  }
  return ok({{"language", language}});
}

Json ProtocolBridge::get_saved_devices() {
  std::lock_guard lock(_settings_lock);
  const auto file_lock = lock_settings_for_read(settings_path, _settings_lock_wait);
  return ok({{"devices", _saved_devices(_read_settings())}});
}

Json ProtocolBridge::forget_device(const std::string& ip) {
  Json remaining = Json::array();
  try {
    std::lock_guard lock(_settings_lock);
    // Without a folder there is no file, so nothing to remove and nothing to create.
    const auto file_lock = fs::is_directory(settings_path.parent_path())
                               ? lock_settings_for_change(settings_path, _settings_lock_wait)
                               : nullptr;
    Json settings = _read_settings();
    bool removed = false;
    for (Json& entry : _saved_devices(settings)) {
      if (member_equals_text(entry, "ip", ip)) {
        removed = true;
      } else {
        remaining.push_back(std::move(entry));
      }
    }
    if (!removed) return api_error(504, ip + " is not in the saved units list");
    settings["saved_devices"] = remaining;
    _write_settings(settings);
  } catch (const std::system_error& e) {
    return api_error(505, std::string("Failed to save UI settings: ") + e.what());
  }
  return ok({{"devices", std::move(remaining)}});
}

void ProtocolBridge::_remember_device(const std::string& host, int port,
                                      const qiro::models::BridgeStatus& status) {
  const std::string& mac = status.ethernet_mac;

  // A discovery entry speaks for this unit only if it was the same unit (same MAC).
  std::optional<Json> discovered = cached_devices.get(host);
  if (discovered && !member_equals_text(*discovered, "mac", mac)) discovered.reset();
  Json model = Json(_status_model_name(status));
  if (discovered) {
    if (const Json* found = member(*discovered, "model")) model = *found;
  }

  try {
    std::lock_guard lock(_settings_lock);
    const auto file_lock = lock_settings_for_change(settings_path, _settings_lock_wait);
    Json settings = _read_settings();
    Json saved = _saved_devices(settings);

    bool is_pro = false;
    if (discovered) {
      is_pro = member_is_true(*discovered, "is_pro");
    } else if (!mac.empty()) {
      // A unit saved earlier as Pro, seen again without discovery, stays Pro.
      is_pro = std::any_of(saved.begin(), saved.end(), [&](const Json& entry) {
        return member_equals_text(entry, "mac", mac) && member_is_true(entry, "is_pro");
      });
    }

    Json entry = Json::object();
    entry["ip"] = host;
    entry["port"] = port;
    entry["hostname"] = status.hostname;
    entry["model"] = model;
    entry["mac"] = mac;
    entry["fw_version"] = status.firmware_version;
    entry["mode"] = status.bridge_mode_name();
    entry["role"] = status.role_name();
    entry["is_pro"] = is_pro;
    entry["last_connected"] = unix_seconds_now();

    Json devices = Json::array();
    devices.push_back(std::move(entry));
    for (Json& other : saved) {
      if (devices.size() >= MAX_SAVED_DEVICES) break;
      const bool same_address = member_equals_text(other, "ip", host);
      const bool same_unit = !mac.empty() && member_equals_text(other, "mac", mac);
      if (!same_address && !same_unit) devices.push_back(std::move(other));
    }
    settings["saved_devices"] = std::move(devices);
    _write_settings(settings);
  } catch (const std::exception& e) {
    // The connection that called this still succeeds; the list is simply not updated.
    logger()->warn("Could not save unit {} to {}: {}", host, path_text(settings_path), e.what());
  }
}

namespace {

const OperationRegistrar reg_get_ui_settings{
    "get_ui_settings", {}, [](ProtocolBridge& b, const Args&) { return b.get_ui_settings(); }};

// A language or address that is not text matches nothing; the page gets the numbered error
// that names it rather than a parameter error.
const OperationRegistrar reg_set_language{
    "set_language", {{"language", nullptr}}, [](ProtocolBridge& b, const Args& a) {
      if (!a.raw(0).is_string()) {
        return api_error(502, "Unsupported UI language '" + argument_text(a.raw(0)) + "'");
      }
      return b.set_language(a.get<std::string>(0));
    }};

const OperationRegistrar reg_get_saved_devices{
    "get_saved_devices", {}, [](ProtocolBridge& b, const Args&) { return b.get_saved_devices(); }};

const OperationRegistrar reg_forget_device{
    "forget_device", {{"ip", nullptr}}, [](ProtocolBridge& b, const Args& a) {
      if (!a.raw(0).is_string()) {
        return api_error(504, argument_text(a.raw(0)) + " is not in the saved units list");
      }
      return b.forget_device(a.get<std::string>(0));
    }};

}  // namespace

}  // namespace qiro::app
