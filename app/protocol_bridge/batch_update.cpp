// Batch firmware update: the request checks of start_batch_update, the engine that updates
// and proves each unit over a connection of its own, cancel_batch_update, get_batch_update
// and the throttled onBatchProgress notification.
#include "protocol_bridge/batch_update.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "json_text.hpp"
#include "log.hpp"
#include "protocol_bridge/api_result.hpp"
#include "protocol_bridge/firmware_failure.hpp"
#include "protocol_bridge/firmware_list.hpp"
#include "protocol_bridge/operations.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "protocol_bridge/unit_targets.hpp"
#include "qiro/client.hpp"
#include "qiro/constants.hpp"
#include "qiro/firmware_catalog.hpp"
#include "platform/utf8_path.hpp"

namespace qiro::app {
namespace {

namespace fs = std::filesystem;

// Connect limit and answer wait of each unit's own connection.
constexpr double BATCH_CLIENT_TIMEOUT = 3.0;
// Between two attempts to reach a unit that is rebooting.
constexpr std::chrono::milliseconds REBOOT_POLL{100};

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = module_logger("batch_update");
  return instance;
}

// Seconds as a person writes them: 90, 1.5.
std::string seconds_text(double seconds) {
  std::ostringstream out;
  out << seconds;
  return out.str();
}

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The transfer was stopped by cancel_batch_update(stop_running).
class TransferStopped : public std::runtime_error {
 public:
  TransferStopped() : std::runtime_error("Transfer stopped") {}
};

// A failure of one unit whose message is numbered already.
class UnitFailure : public std::runtime_error {
 public:
  UnitFailure(int code, std::string_view message) : std::runtime_error(error_text(code, message)) {}
};

// A unit that is left as it is, with the reason shown in its row.
struct UnitSkipped {
  std::string reason;
};

std::string target_text(const std::string& ip, int port) {
  return ip + ":" + std::to_string(port);
}

// Same version: equal as parsed versions where both parse, else as texts.
bool same_version(const std::string& a, const std::string& b) {
  const auto pa = qiro::parse_firmware_version(a);
  const auto pb = qiro::parse_firmware_version(b);
  if (pa && pb) return *pa == *pb;
  return a == b;
}

// Whether a unit running `running` needs `image`: update required, or older than the image.
// Without an image version, every unit the image fits needs it.
bool needs_update(const std::string& running, const std::optional<std::string>& image) {
  if (qiro::firmware_update_required(running)) return true;
  if (!image) return true;
  const auto pr = qiro::parse_firmware_version(running);
  const auto pi = qiro::parse_firmware_version(*image);
  if (pr && pi) return *pr < *pi;
  return running != *image;
}

Json optional_json(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json optional_json(const std::optional<double>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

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

void BatchUpdater::update_unit(const std::stop_token& stop, std::size_t index) {
  const BatchRequest::Unit target = _request.units[index];
  const auto finish = [&](const char* state, const std::function<void(UnitRun&)>& also) {
    {
      std::lock_guard lock(_lock);
      _claimed.erase({target.ip, target.port});
    }
    change(index, [&](UnitRun& u) {
      u.state = state;
      u.stage = "done";
      u.finished_at = wall_seconds();
      also(u);
    });
  };
  try {
    const auto claim = [&] {
      std::lock_guard lock(_lock);
      _claimed.insert({target.ip, target.port});
    };
    if (!_hooks.claim || !_hooks.claim(target.ip, target.port, claim)) {
      throw UnitFailure(611, "A firmware update of this unit is already running");
    }
    // The unit's log lines are not shown, so a callback that drops them keeps none buffered.
    qiro::BridgeClient client(target.ip, target.port, BATCH_CLIENT_TIMEOUT,
                              [](const std::string&) {});
    auto scope = client.enter();
    change(index, [](UnitRun& u) { u.stage = "checking"; });
    const auto status = client.get_status();
    if (!status) throw UnitFailure(610, target_text(target.ip, target.port) + " did not report its status");
    const std::string before = status->firmware_version;
    const auto model = qiro::unit_firmware_model(*status);
    change(index, [&](UnitRun& u) {
      u.version_before = before;
      u.model = model;
    });

    // The image this unit gets, and the version it must run afterwards.
    qiro::Bytes online_data;
    std::optional<std::string> image_version;
    if (_request.local) {
      const auto& local = *_request.local;
      if (local.product_id) {
        if (auto refused = qiro::firmware_model_mismatch(*local.product_id, *status)) {
          throw UnitSkipped{*refused};
        }
      }
      image_version = local.version;
    } else {
      if (status->ota_device_id == 0) {
        throw UnitFailure(401,
                          "Connected device does not report an OTA Device ID. Online update "
                          "aborted to prevent flashing wrong firmware.");
      }
      const std::pair<std::uint32_t, std::string> key{status->ota_device_id, _request.channel};
      std::shared_ptr<const OnlineImage> image;
      {
        std::lock_guard lock(_lock);
        if (auto it = _online.find(key); it != _online.end()) image = it->second;
      }
      if (!image) {
        change(index, [](UnitRun& u) { u.stage = "downloading"; });
        Json entries;
        try {
          entries = usable_firmware_entries(qiro::fetch_firmware_list(status->ota_device_id),
                                            _request.channel);
        } catch (const std::exception& e) {
          throw UnitFailure(403, std::string("Failed to check firmware: ") + e.what());
        }
        if (entries.empty()) {
          throw UnitFailure(402, "No firmware found on channel '" + _request.channel +
                                     "' for device ID " + std::to_string(status->ota_device_id));
        }
        const std::string version = entries[0].at("version").get<std::string>();
        // Only a unit that needs the image waits for its download.
        if (_request.only_needed && !needs_update(before, version)) {
          throw UnitSkipped{"Up to date: runs " + before + ", the image is " + version};
        }
        auto fetched = std::make_shared<OnlineImage>();
        fetched->version = version;
        try {
          fetched->data = qiro::download_firmware_image(entries[0].at("link").get<std::string>());
        } catch (const std::exception& e) {
          throw UnitFailure(402, "Failed to download firmware for device ID " +
                                     std::to_string(status->ota_device_id) + ": " + e.what());
        }
        std::lock_guard lock(_lock);
        image = _online.emplace(key, std::move(fetched)).first->second;
      }
      image_version = image->version;
      online_data = image->data;
    }
    change(index, [&](UnitRun& u) { u.image_version = image_version; });
    if (_request.only_needed && !needs_update(before, image_version)) {
      throw UnitSkipped{"Up to date: runs " + before + ", the image is " + *image_version};
    }

    const qiro::Bytes& image = _request.local ? _request.local->data : online_data;
    change(index, [&](UnitRun& u) {
      u.stage = "transferring";
      u.total_size = image.size();
    });
    client.flash_firmware(image, [&](std::uint64_t done, std::uint64_t total, const std::string&) {
      if (stopping(stop)) throw TransferStopped();
      change(index, [&](UnitRun& u) {
        u.bytes_written = done;
        u.total_size = total;
        u.percent = total == 0 ? 0 : static_cast<int>(done * 100 / total);
      });
    });

    // The proof: the unit ends the connection as it reboots, answers again, runs the image's
    // version (or, for an image of unknown version, a version other than before) and tells
    // why it booted.
    const auto proof_started = std::chrono::steady_clock::now();
    change(index, [](UnitRun& u) {
      u.stage = "rebooting";
      u.percent = 100;
    });
    const auto deadline = proof_started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(_request.reboot_timeout));
    const auto timed_out = [&] { return std::chrono::steady_clock::now() >= deadline; };
    const auto no_comeback = [&] {
      return UnitFailure(608, target_text(target.ip, target.port) +
                                  " did not come back after the reboot within " +
                                  seconds_text(_request.reboot_timeout) + " s");
    };
    while (client.is_connected()) {
      if (stopping(stop)) throw TransferStopped();
      if (timed_out()) throw no_comeback();
      pause(stop, REBOOT_POLL);
    }
    client.close();
    std::optional<qiro::models::BridgeStatus> after;
    while (!after) {
      if (stop.stop_requested()) throw TransferStopped();
      if (timed_out()) throw no_comeback();
      try {
        qiro::BridgeClient again(target.ip, target.port, BATCH_CLIENT_TIMEOUT,
                                 [](const std::string&) {});
        auto again_scope = again.enter();
        after = again.get_status();
      } catch (const std::exception& e) {
        logger()->debug("{} not back yet: {}", target_text(target.ip, target.port), e.what());
      }
      if (!after) pause(stop, REBOOT_POLL);
    }
    const double proof_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - proof_started).count();
    change(index, [&](UnitRun& u) {
      u.stage = "verifying";
      u.version_after = after->firmware_version;
      u.boot_reason = after->boot_reason_name();
      u.proof_seconds = proof_seconds;
    });
    const bool proven = image_version ? same_version(after->firmware_version, *image_version)
                                      : !same_version(after->firmware_version, before);
    if (!proven) {
      throw UnitFailure(609, "Update not proven: the unit runs " + after->firmware_version +
                                 (image_version ? ", not " + *image_version
                                                : std::string(", as before")) +
                                 " (boot reason " + after->boot_reason_name() + ")");
    }
    finish("updated", [](UnitRun&) {});
  } catch (const UnitSkipped& skipped) {
    finish("skipped", [&](UnitRun& u) { u.reason = skipped.reason; });
  } catch (const TransferStopped&) {
    finish("cancelled", [](UnitRun& u) {
      u.reason = "Transfer stopped; the unit keeps its firmware";
    });
  } catch (const std::exception& e) {
    const std::string message = describe_firmware_failure(e).message;
    finish("failed", [&](UnitRun& u) { u.error = message; });
  }
}

// ---- the operations ------------------------------------------------------------------------

std::shared_ptr<BatchUpdater> ProtocolBridge::_make_batch_updater() {
  BatchUpdater::Hooks hooks;
  hooks.notify = [this](const Json& snapshot) {
    const auto window = _window.load();
    if (!window) return;
    try {
      window->evaluate_js("window.onBatchProgress && window.onBatchProgress(" +
                          to_default_text(snapshot) + ");");
    } catch (const std::exception& e) {
      logger()->debug("Failed to evaluate batch progress JS: {}", e.what());
    }
  };
  // Under ota_lock, so that a single-unit update accepted later sees the claim, and one
  // running now is seen here (start_firmware_flash checks the claims under the same lock).
  hooks.claim = [this](const std::string& ip, int port, const std::function<void()>& claim) {
    std::lock_guard lock(ota_lock);
    if (ota_state.value("in_progress", false) || _ota_worker_running) {
      const auto client = active_client.load();
      if (client && client->host == ip && client->port == port) return false;
    }
    claim();
    return true;
  };
  return std::make_shared<BatchUpdater>(std::move(hooks));
}

Json ProtocolBridge::start_batch_update(const Json& units, const Json& source,
                                        const Json& options) {
  if (is_absent_or_empty(units)) return api_error(601, "No unit selected");
  if (!units.is_array()) return api_error(602, "Invalid unit list");
  BatchRequest request;
  std::set<std::pair<std::string, int>> seen;
  for (const Json& unit : units) {
    if (!is_valid_target(unit)) return api_error(602, "Invalid unit list");
    BatchRequest::Unit u{unit["ip"].get<std::string>(), unit["port"].get<int>(), ""};
    const auto name = unit.find("name");
    u.name = name != unit.end() && name->is_string() ? name->get<std::string>() : u.ip;
    if (!seen.insert({u.ip, u.port}).second) {
      return api_error(603, "Unit listed twice: " + target_text(u.ip, u.port));
    }
    request.units.push_back(std::move(u));
  }

  const auto text_of = [](const Json& obj, const char* key) -> std::optional<std::string> {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (!source.is_object()) return api_error(604, "Invalid firmware source");
  request.source_type = text_of(source, "type").value_or("");
  if (request.source_type == "online") {
    request.channel = text_of(source, "channel").value_or("stable");
    if (request.channel != "stable" && request.channel != "dev") {
      return api_error(604, "Unknown firmware channel '" + request.channel + "'");
    }
  } else if (request.source_type == "local") {
    const std::string path = text_of(source, "file_path").value_or("");
    const fs::path file = path_from_utf8(path);
    const auto window = _window.load();
    const bool readable = !window || window->may_read_local_file(path);
    if (std::error_code ec; !readable || path.empty() || path.find('\0') != std::string::npos ||
                            !fs::is_regular_file(file, ec)) {
      return api_error(404, "Firmware file not found: " + path);
    }
    BatchLocalImage local;
    try {
      local.data = read_firmware_file(file);
    } catch (const std::exception& e) {
      return api_error(405, std::string("Error selecting file: ") + e.what());
    }
    const auto info = qiro::inspect_gbl_image(local.data);
    if (info.kind != qiro::GblImageInfo::Kind::gbl) {
      return api_error(604, "Not a GBL image: " + utf8_from_path(file.filename()));
    }
    local.file_name = utf8_from_path(file.filename());
    local.product_id = info.product_id;
    local.version = text_of(source, "version");
    request.local = std::move(local);
  } else {
    return api_error(604, "Invalid firmware source");
  }
  request.source_json = source;

  if (!options.is_null() && !options.is_object()) return api_error(605, "Invalid batch options");
  const Json opts = options.is_object() ? options : Json::object();
  if (const auto it = opts.find("only_needed"); it != opts.end()) {
    if (!it->is_boolean()) return api_error(605, "Invalid batch options: 'only_needed'");
    request.only_needed = it->get<bool>();
  }
  if (const auto it = opts.find("parallel"); it != opts.end()) {
    if (!it->is_number_integer() || it->get<int>() < 1 || it->get<int>() > MAX_BATCH_PARALLEL) {
      return api_error(605, "Invalid batch options: 'parallel' must be 1 to " +
                                std::to_string(MAX_BATCH_PARALLEL));
    }
    request.parallel = it->get<int>();
  }
  if (const auto it = opts.find("reboot_timeout"); it != opts.end()) {
    if (!it->is_number() || !(it->get<double>() > 0.0) || it->get<double>() > 3600.0) {
      return api_error(605, "Invalid batch options: 'reboot_timeout'");
    }
    request.reboot_timeout = it->get<double>();
  }
  request.options_json = {{"only_needed", request.only_needed},
                          {"parallel", request.parallel},
                          {"reboot_timeout", request.reboot_timeout}};

  if (!_batch->start(std::move(request))) return api_error(606, "A batch update is already running");
  return ok({{"batch", _batch->snapshot()}});
}

Json ProtocolBridge::get_batch_update() {
  return ok({{"batch", _batch->snapshot()}});
}

Json ProtocolBridge::cancel_batch_update(bool stop_running) {
  if (!_batch->cancel(stop_running)) return api_error(607, "No batch update is running");
  return ok({{"batch", _batch->snapshot()}});
}

bool ProtocolBridge::_batch_claims(const std::string& ip, int port) const {
  return _batch->claims(ip, port);
}

namespace {

const OperationRegistrar reg_start_batch_update{
    "start_batch_update",
    {{"units", nullptr}, {"source", nullptr}, {"options", Json()}},
    [](ProtocolBridge& b, const Args& a) {
      return b.start_batch_update(a.get<Json>(0), a.get<Json>(1), a.get<Json>(2));
    }};

const OperationRegistrar reg_get_batch_update{
    "get_batch_update", {}, [](ProtocolBridge& b, const Args&) { return b.get_batch_update(); }};

const OperationRegistrar reg_cancel_batch_update{
    "cancel_batch_update", {{"stop_running", false}}, [](ProtocolBridge& b, const Args& a) {
      return b.cancel_batch_update(a.get<bool>(0));
    }};

}  // namespace
}  // namespace qiro::app
