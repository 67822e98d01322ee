// DeviceCache: the bridge's discovery cache, a map from a unit's IP address text to the JSON
// object of the unit last discovered there, in the order each address was first added.
// Bounded: an entry not seen again for max_age goes, and beyond max_entries the entry seen
// longest ago makes room. Safe for concurrent readers and writers: an insertion is never
// seen half done.
//
// One plain mutex, not a reader-writer lock: the Windows build's std::shared_mutex (the
// toolchain's pthread rwlock) let readers in beside a writer and now and then deadlocked
// under contention, and the cache is small and rarely written, so readers gain nothing from
// sharing it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace qiro::app {

// Far more units than one LAN holds, and as many as one scan may report.
inline constexpr std::size_t MAX_CACHED_DEVICES = 4096;
// A unit that has not answered a scan for this long is taken to be gone.
inline constexpr std::chrono::hours CACHED_DEVICE_MAX_AGE{24};

class DeviceCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit DeviceCache(std::size_t max_entries = MAX_CACHED_DEVICES,
                       Clock::duration max_age = CACHED_DEVICE_MAX_AGE, Now now = &Clock::now);

  // Adds or replaces the entry for ip and marks it seen now; a replaced entry keeps its
  // place in the order.
  void put(const std::string& ip, nlohmann::ordered_json device);
  // A copy of the entry for ip, or nothing.
  std::optional<nlohmann::ordered_json> get(const std::string& ip) const;
  // A JSON list of copies of every entry, in the cache's order.
  nlohmann::ordered_json values() const;
  std::size_t size() const;

 private:
  struct Entry {
    nlohmann::ordered_json device;
    Clock::time_point seen;
    std::uint64_t added = 0;    // key in _order
    std::uint64_t touched = 0;  // key in _recency
  };

  // Drops the entries not seen for max_age; the caller holds _mutex.
  void drop_aged() const;
  void erase(std::string ip) const;  // a copy: callers pass keys held by the maps

  const std::size_t _max_entries;
  const Clock::duration _max_age;
  const Now _now;

  mutable std::mutex _mutex;  // guards every member below
  mutable std::unordered_map<std::string, Entry> _entries;
  mutable std::map<std::uint64_t, std::string> _order;    // by first addition
  mutable std::map<std::uint64_t, std::string> _recency;  // by last put, oldest first
  std::uint64_t _next = 0;
};

}  // namespace qiro::app
