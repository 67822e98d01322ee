// BatchUpdater: one firmware update run over many units, each over a short-lived connection
// of its own (never the active one), up to MAX_BATCH_PARALLEL at once, each proven after its
// reboot (the running version is the image's; the boot reason is read). Keeps the snapshot
// that get_batch_update returns and pushes it, throttled, through the notify hook.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qiro/frames.hpp"
#include "qiro/models.hpp"

namespace qiro::app {

using Json = nlohmann::ordered_json;

inline constexpr int DEFAULT_BATCH_PARALLEL = 1;
inline constexpr int MAX_BATCH_PARALLEL = 4;
// How long a unit may take from the end of its transfer until it answers again.
inline constexpr double DEFAULT_BATCH_REBOOT_TIMEOUT = 90.0;
// Snapshots pushed to the page: at most one per this interval (10 a second).
inline constexpr std::chrono::milliseconds BATCH_NOTIFY_INTERVAL{100};

// The image every unit of a local batch gets: its bytes, what it is built for and, when the
// caller names it, the version it runs once installed.
struct BatchLocalImage {
  qiro::Bytes data;
  std::string file_name;
  std::optional<std::string> product_id;
  std::optional<std::string> version;
};

struct BatchRequest {
  struct Unit {
    std::string ip;
    int port;
    std::string name;
  };
  std::vector<Unit> units;
  std::string source_type;  // "online" or "local"
  std::string channel = "stable";
  std::optional<BatchLocalImage> local;
  bool only_needed = true;
  int parallel = DEFAULT_BATCH_PARALLEL;
  double reboot_timeout = DEFAULT_BATCH_REBOOT_TIMEOUT;
  Json source_json;   // as the caller gave it, for the snapshot
  Json options_json;  // the options in force
};

class BatchUpdater {
 public:
  struct Hooks {
    // Pushes one snapshot to the page; any thread.
    std::function<void(const Json& snapshot)> notify;
    // Runs `claim` (which takes the batch lock) unless a single-unit update runs on the
    // unit now; false then. Called without the batch lock held.
    std::function<bool(const std::string& ip, int port, const std::function<void()>& claim)>
        claim;
  };

  explicit BatchUpdater(Hooks hooks);
  // Stops the running transfers (the units keep their firmware) and joins every thread.
  ~BatchUpdater();
  BatchUpdater(const BatchUpdater&) = delete;
  BatchUpdater& operator=(const BatchUpdater&) = delete;

  // False when a batch runs already; else starts this one.
  bool start(BatchRequest request);
  // False when no batch runs.
  bool cancel(bool stop_running);
  // The current (or last) batch; null before the first.
  Json snapshot() const;
  // True while the batch works on this unit (from its connect to its proof).
  bool claims(const std::string& ip, int port) const;

 private:
  // One unit's part of the batch, as the snapshot shows it.
  struct UnitRun {
    std::string state = "pending";  // pending, running, updated, failed, skipped, cancelled
    std::string stage = "waiting";  // waiting, connecting, checking, downloading,
                                    // transferring, rebooting, verifying, done
    int percent = 0;
    std::uint64_t bytes_written = 0;
    std::uint64_t total_size = 0;
    std::optional<std::string> model;
    std::optional<std::string> version_before;
    std::optional<std::string> image_version;
    std::optional<std::string> version_after;
    std::optional<std::string> boot_reason;
    std::optional<std::string> error;   // the numbered message of a failure
    std::optional<std::string> reason;  // why the unit was skipped or cancelled
    std::optional<double> started_at;   // wall-clock seconds
    std::optional<double> finished_at;
    std::optional<double> proof_seconds;  // from the end of the transfer to the proof
  };
  void run(std::stop_token stop);
  void run_worker(const std::stop_token& stop);
  // batch_unit_update.cpp: one unit's update, from its connect to its proof.
  void update_unit(const std::stop_token& stop, std::size_t index);
  void notify_loop(std::stop_token stop);
  // Applies `change` to unit `index` under the lock and wakes the notifier.
  void change(std::size_t index, const std::function<void(UnitRun&)>& change);
  Json snapshot_locked() const;
  bool stopping(const std::stop_token& stop) const;
  // Waits `pause` unless the batch is told to stop running transfers first.
  void pause(const std::stop_token& stop, std::chrono::milliseconds pause);
  // Now, in Unix seconds, as the snapshot's times are.
  static double wall_seconds();

  Hooks _hooks;
  // Serialises start(), so that one caller at a time joins the last batch's threads and
  // replaces them; taken before _lock.
  std::mutex _start_lock;
  mutable std::mutex _lock;  // guards every member below except the threads
  std::condition_variable_any _changed;
  BatchRequest _request;
  std::vector<UnitRun> _units;
  std::set<std::pair<std::string, int>> _claimed;
  std::size_t _next = 0;  // the next unit a worker takes
  bool _running = false;
  bool _cancel = false;
  bool _stop_running = false;
  bool _dirty = false;
  bool _started_once = false;
  double _started_at = 0.0;
  std::optional<double> _finished_at;
  std::int64_t _id = 0;
  // The online images fetched so far, by OTA device id and channel (one download per model).
  struct OnlineImage {
    std::string version;
    qiro::Bytes data;
  };
  std::map<std::pair<std::uint32_t, std::string>, std::shared_ptr<const OnlineImage>> _online;

  // Declared last: joined before the state above is destroyed.
  std::jthread _notifier;
  std::jthread _coordinator;
};

}  // namespace qiro::app
