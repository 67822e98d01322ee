// The scan targets kept in the settings file ("scan_targets"): the addresses, ranges and
// blocks beyond the local segment that the page scans besides its broadcast. Written like
// every other settings key: read the whole file, change the one key, write it all back.
#include <exception>

#include "protocol_bridge/api_result.hpp"
#include "protocol_bridge/operations.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "qiro/exceptions.hpp"
#include "qiro/scan_targets.hpp"

namespace qiro::app {
namespace {

constexpr const char* SCAN_TARGETS_KEY = "scan_targets";

// The stored targets that are text; anything else under the key is passed over.
Json stored_targets(const Json& settings) {
  Json targets = Json::array();
  if (!settings.is_object()) return targets;
  const auto it = settings.find(SCAN_TARGETS_KEY);
  if (it == settings.end() || !it->is_array()) return targets;
  for (const Json& item : *it) {
    if (item.is_string()) targets.push_back(item);
  }
  return targets;
}

}  // namespace

Json ProtocolBridge::get_scan_targets() {
  const auto file_lock = lock_settings_for_read(settings_path, _settings_lock_wait);
  return ok({{"targets", stored_targets(_read_settings())}});
}

Json ProtocolBridge::set_scan_targets(const std::vector<std::string>& targets) {
  Json kept = Json::array();
  std::vector<std::string> texts;
  for (const std::string& target : targets) {
    std::string text = qiro::normalised_scan_target(target);
    if (text.empty()) continue;
    texts.push_back(text);
    kept.push_back(std::move(text));
  }
  std::size_t addresses = 0;
  try {
    addresses = qiro::expand_scan_targets(texts).size();
  } catch (const qiro::InvalidValueError& e) {
    return api_error(520, std::string("Invalid scan targets: ") + e.what());
  }
  try {
    std::lock_guard lock(_settings_lock);
    const auto file_lock = lock_settings_for_change(settings_path, _settings_lock_wait);
    Json settings = _read_settings();
    settings[SCAN_TARGETS_KEY] = kept;
    _write_settings(settings);
  } catch (const std::system_error& e) {
    return api_error(503, std::string("Failed to save UI settings: ") + e.what());
  }
  return ok({{"targets", std::move(kept)}, {"addresses", addresses}});
}

namespace {

const OperationRegistrar reg_get_scan_targets{
    "get_scan_targets", {}, [](ProtocolBridge& b, const Args&) { return b.get_scan_targets(); }};
const OperationRegistrar reg_set_scan_targets{
    "set_scan_targets", {{"targets", nullptr}}, [](ProtocolBridge& b, const Args& a) {
      return b.set_scan_targets(a.get<std::vector<std::string>>(0));
    }};

}  // namespace

}  // namespace qiro::app
