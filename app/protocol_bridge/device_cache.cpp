/*
 * Holds each device in a hash map, with two ordered maps keyed from one counter: first addition
 * and last put. The public methods lock the mutex and call drop_aged, which, like erase, relies on
 * that lock. All three maps must list the same addresses.
 */
#include "protocol_bridge/device_cache.hpp"

#include <mutex>
#include <utility>

namespace qiro::app {

DeviceCache::DeviceCache(std::size_t max_entries, Clock::duration max_age, Now now)
    : _max_entries(max_entries), _max_age(max_age), _now(std::move(now)) {}

void DeviceCache::put(const std::string& ip, nlohmann::ordered_json device) {
  std::lock_guard lock(_mutex);
  const Clock::time_point now = _now();
  auto found = _entries.find(ip);
  if (found != _entries.end()) {
    Entry& entry = found->second;
    _recency.erase(entry.touched);
    entry.device = std::move(device);
    entry.seen = now;
    // The added key stays: A put as 0, B as 1, then A again as 2 gives recency B, A but order A,
    // B.
    entry.touched = _next++;
    _recency.emplace(entry.touched, ip);
  } else {
    // With a limit of zero the loop below would take begin() of an empty map.
    if (_max_entries == 0) return;
    while (_entries.size() >= _max_entries) erase(_recency.begin()->second);
    const std::uint64_t id = _next++;
    _entries.emplace(ip, Entry{std::move(device), now, id, id});
    _order.emplace(id, ip);
    _recency.emplace(id, ip);
  }
  drop_aged();
}

std::optional<nlohmann::ordered_json> DeviceCache::get(const std::string& ip) const {
  std::lock_guard lock(_mutex);
  drop_aged();
  auto it = _entries.find(ip);
  if (it == _entries.end()) return std::nullopt;
  return it->second.device;
}

nlohmann::ordered_json DeviceCache::values() const {
  std::lock_guard lock(_mutex);
  drop_aged();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [id, ip] : _order) list.push_back(_entries.at(ip).device);
  return list;
}

std::size_t DeviceCache::size() const {
  std::lock_guard lock(_mutex);
  drop_aged();
  return _entries.size();
}

void DeviceCache::drop_aged() const {
  const Clock::time_point now = _now();
  // Puts come in time order, so the entry put longest ago is the one seen longest ago.
  while (!_recency.empty()) {
    const std::string& ip = _recency.begin()->second;
    // An age of exactly _max_age is already too old.
    if (now - _entries.at(ip).seen < _max_age) break;
    erase(ip);
  }
}

void DeviceCache::erase(std::string ip) const {
  auto it = _entries.find(ip);
  if (it == _entries.end()) return;
  // Both index keys are read from the entry, so it must be erased last.
  _order.erase(it->second.added);
  _recency.erase(it->second.touched);
  _entries.erase(it);
}

}  // namespace qiro::app
