#include "protocol_bridge/device_cache.hpp"

#include <mutex>

namespace qiro::app {

void DeviceCache::put(const std::string& ip, nlohmann::ordered_json device) {
  std::lock_guard lock(_mutex);
  _entries[ip] = std::move(device);
}

std::optional<nlohmann::ordered_json> DeviceCache::get(const std::string& ip) const {
  std::lock_guard lock(_mutex);
  auto it = _entries.find(ip);
  if (it == _entries.end()) return std::nullopt;
  return *it;
}

nlohmann::ordered_json DeviceCache::values() const {
  std::lock_guard lock(_mutex);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& entry : _entries) list.push_back(entry);
  return list;
}

std::size_t DeviceCache::size() const {
  std::lock_guard lock(_mutex);
  return _entries.size();
}

}  // namespace qiro::app
