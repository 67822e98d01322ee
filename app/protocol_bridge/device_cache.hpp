// DeviceCache: the bridge's discovery cache, a map from a unit's IP address text to the JSON
// object of the unit last discovered there, in the order each address was first added.
// Safe for concurrent readers and writers: an insertion is never seen half done.
//
// One plain mutex, not a reader-writer lock: the Windows build's std::shared_mutex (the
// toolchain's pthread rwlock) let readers in beside a writer and now and then deadlocked
// under contention, and the cache is small and rarely written, so readers gain nothing from
// sharing it.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qiro::app {

class DeviceCache {
 public:
  // Adds or replaces the entry for ip; a replaced entry keeps its place in the order.
  void put(const std::string& ip, nlohmann::ordered_json device);
  // A copy of the entry for ip, or nothing.
  std::optional<nlohmann::ordered_json> get(const std::string& ip) const;
  // A JSON list of copies of every entry, in the cache's order.
  nlohmann::ordered_json values() const;
  std::size_t size() const;

 private:
  mutable std::mutex _mutex;  // guards _entries
  nlohmann::ordered_json _entries = nlohmann::ordered_json::object();
};

}  // namespace qiro::app
