// The batch firmware update's engine: the run that updates and proves each unit over a
// connection of its own, its snapshot and the throttled onBatchProgress notification. The
// operations that start, read and cancel it are in batch_operations.cpp.
#include "protocol_bridge/batch_update.hpp"

#include <exception>

#include "json_text.hpp"

namespace qiro::app {

double BatchUpdater::wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

BatchUpdater::BatchUpdater(Hooks hooks) : _hooks(std::move(hooks)) {}

BatchUpdater::~BatchUpdater() {
  {
    std::lock_guard lock(_lock);
    _cancel = true;
    _stop_running = true;
  }
  _changed.notify_all();
  _coordinator.request_stop();
  if (_coordinator.joinable()) _coordinator.join();
  _notifier.request_stop();
  _changed.notify_all();
  if (_notifier.joinable()) _notifier.join();
}

bool BatchUpdater::start(BatchRequest request) {
  std::lock_guard starting(_start_lock);
  std::unique_lock lock(_lock);
  if (_running) return false;
  // The last batch's threads have passed their last step (they cleared _running under this
  // lock or are about to leave); joining them here takes no longer than that.
  lock.unlock();
  if (_coordinator.joinable()) _coordinator.join();
  if (_notifier.joinable()) _notifier.join();
  lock.lock();
  if (_running) return false;
  _request = std::move(request);
  _units.assign(_request.units.size(), UnitRun{});
  _claimed.clear();
  _next = 0;
  _running = true;
  _cancel = false;
  _stop_running = false;
  _dirty = true;
  _started_once = true;
  _started_at = wall_seconds();
  _finished_at.reset();
  ++_id;
  lock.unlock();
  _notifier = std::jthread([this](std::stop_token stop) { notify_loop(stop); });
  _coordinator = std::jthread([this](std::stop_token stop) { run(stop); });
  return true;
}

bool BatchUpdater::cancel(bool stop_running) {
  {
    std::lock_guard lock(_lock);
    if (!_running) return false;
    _cancel = true;
    if (stop_running) _stop_running = true;
    _dirty = true;
  }
  _changed.notify_all();
  return true;
}

Json BatchUpdater::snapshot() const {
  std::lock_guard lock(_lock);
  return snapshot_locked();
}

bool BatchUpdater::claims(const std::string& ip, int port) const {
  std::lock_guard lock(_lock);
  return _claimed.count({ip, port}) != 0;
}

Json BatchUpdater::snapshot_locked() const {
  if (!_started_once) return nullptr;
  Json units = Json::array();
  int updated = 0, failed = 0, skipped = 0, cancelled = 0, done = 0;
  for (std::size_t i = 0; i < _units.size(); ++i) {
    const UnitRun& u = _units[i];
    const auto& target = _request.units[i];
    if (u.state == "updated") ++updated;
    if (u.state == "failed") ++failed;
    if (u.state == "skipped") ++skipped;
    if (u.state == "cancelled") ++cancelled;
    if (u.state != "pending" && u.state != "running") ++done;
    Json row = Json::object();
    row["ip"] = target.ip;
    row["port"] = target.port;
    row["name"] = target.name;
    row["state"] = u.state;
    row["stage"] = u.stage;
    row["percent"] = u.percent;
    row["bytes_written"] = u.bytes_written;
    row["total_size"] = u.total_size;
    row["model"] = optional_json(u.model);
    row["version_before"] = optional_json(u.version_before);
    row["image_version"] = optional_json(u.image_version);
    row["version_after"] = optional_json(u.version_after);
    row["boot_reason"] = optional_json(u.boot_reason);
    row["error"] = optional_json(u.error);
    row["reason"] = optional_json(u.reason);
    row["started_at"] = optional_json(u.started_at);
    row["finished_at"] = optional_json(u.finished_at);
    row["elapsed"] = u.started_at && u.finished_at ? Json(*u.finished_at - *u.started_at)
                                                    : Json(nullptr);
    row["proof_seconds"] = optional_json(u.proof_seconds);
    units.push_back(std::move(row));
  }
  Json out = Json::object();
  out["id"] = _id;
  out["running"] = _running;
  out["cancel_requested"] = _cancel;
  out["stop_running"] = _stop_running;
  out["source"] = _request.source_json;
  out["options"] = _request.options_json;
  Json image = nullptr;
  if (_request.local) {
    image = Json::object();
    image["file_name"] = _request.local->file_name;
    image["product_id"] = optional_json(_request.local->product_id);
    image["version"] = optional_json(_request.local->version);
    image["size"] = _request.local->data.size();
  }
  out["image"] = std::move(image);
  out["summary"] = {{"total", _units.size()}, {"done", done},         {"updated", updated},
                    {"failed", failed},       {"skipped", skipped},   {"cancelled", cancelled}};
  out["started_at"] = _started_at;
  out["finished_at"] = optional_json(_finished_at);
  out["units"] = std::move(units);
  return out;
}

void BatchUpdater::change(std::size_t index, const std::function<void(UnitRun&)>& apply) {
  {
    std::lock_guard lock(_lock);
    apply(_units[index]);
    _dirty = true;
  }
  _changed.notify_all();
}

bool BatchUpdater::stopping(const std::stop_token& stop) const {
  std::lock_guard lock(_lock);
  return _stop_running || stop.stop_requested();
}

void BatchUpdater::pause(const std::stop_token& stop, std::chrono::milliseconds pause) {
  std::unique_lock lock(_lock);
  _changed.wait_for(lock, stop, pause, [this] { return _stop_running; });
}

void BatchUpdater::notify_loop(std::stop_token stop) {
  for (;;) {
    Json snapshot;
    bool last = false;
    {
      std::unique_lock lock(_lock);
      _changed.wait(lock, stop, [this] { return _dirty; });
      if (!_dirty) return;  // stop requested with nothing new
      _dirty = false;
      snapshot = snapshot_locked();
      last = !_running;
    }
    if (_hooks.notify) _hooks.notify(snapshot);
    if (last) return;
    // The throttle: nothing more is pushed within the interval; changes meanwhile are
    // gathered into the next snapshot.
    std::unique_lock lock(_lock);
    _changed.wait_for(lock, stop, BATCH_NOTIFY_INTERVAL, [this] { return !_running; });
    if (stop.stop_requested() && !_dirty) return;
  }
}

void BatchUpdater::run(std::stop_token stop) {
  const int workers = std::clamp(_request.parallel, 1, MAX_BATCH_PARALLEL);
  {
    std::vector<std::jthread> pool;
    for (int i = 0; i < workers; ++i) {
      pool.emplace_back([this, stop] { run_worker(stop); });
    }
  }  // joined here
  {
    std::lock_guard lock(_lock);
    for (auto& u : _units) {
      if (u.state == "pending") {
        u.state = "cancelled";
        u.stage = "done";
        u.reason = "Cancelled before it started";
      }
    }
    _running = false;
    _finished_at = wall_seconds();
    _dirty = true;
  }
  _changed.notify_all();
}

void BatchUpdater::run_worker(const std::stop_token& stop) {
  for (;;) {
    std::size_t index = 0;
    {
      std::lock_guard lock(_lock);
      if (_cancel || stop.stop_requested() || _next >= _units.size()) return;
      index = _next++;
      _units[index].state = "running";
      _units[index].stage = "connecting";
      _units[index].started_at = wall_seconds();
      _dirty = true;
    }
    _changed.notify_all();
    update_unit(stop, index);
  }
}

}  // namespace qiro::app
