// The batch update's operations: start_batch_update with its request checks, get_batch_update,
// cancel_batch_update, and the engine's hooks into the bridge (progress to the page, claims
// checked against a single-unit update).
#include <exception>
#include <filesystem>
#include <system_error>

#include "json_text.hpp"
#include "log.hpp"
#include "platform/utf8_path.hpp"
#include "protocol_bridge/api_result.hpp"
#include "protocol_bridge/batch_update.hpp"
#include "protocol_bridge/firmware_failure.hpp"
#include "protocol_bridge/firmware_list.hpp"
#include "protocol_bridge/operations.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "protocol_bridge/unit_targets.hpp"
#include "qiro/client.hpp"
#include "qiro/firmware_catalog.hpp"

namespace qiro::app {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = module_logger("batch_update");
  return instance;
}

}  // namespace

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
  if (auto refusal = unit_list_refusal(units)) return *refusal;
  BatchRequest request;
  for (const Json& unit : units) {
    BatchRequest::Unit u{unit["ip"].get<std::string>(), unit["port"].get<int>(), ""};
    const auto name = unit.find("name");
    u.name = name != unit.end() && name->is_string() ? name->get<std::string>() : u.ip;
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

  if (!_batch->start(std::move(request)))
    return api_error(606, "A batch update is already running");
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
