// Firmware update: the online firmware list, the local file dialog, the update worker with
// its progress object ota_state, and the numbered messages of every failure.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <system_error>
#include <variant>

#include "json_text.hpp"
#include "log.hpp"
#include "platform/utf8_path.hpp"
#include "protocol_bridge/api_result.hpp"
#include "protocol_bridge/firmware_failure.hpp"
#include "protocol_bridge/firmware_list.hpp"
#include "protocol_bridge/operations.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "qiro/client.hpp"
#include "qiro/exceptions.hpp"
#include "qiro/firmware_catalog.hpp"

namespace qiro::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// How long a new update waits for a worker that has published its end to leave; it has only
// its last notification to hand over by then.
constexpr std::chrono::seconds OTA_WORKER_FINISH_WAIT{10};

const std::vector<std::string> FIRMWARE_FILE_TYPES{"GBL Firmware (*.gbl;*.bin)", "All files (*.*)"};

// A failure of the worker whose message is already numbered.
class NumberedFailure : public std::runtime_error {
 public:
  NumberedFailure(int code, std::string_view message)
      : std::runtime_error(error_text(code, message)) {}
};

// The worker was asked to stop because the bridge is going away.
class UpdateCancelled : public std::runtime_error {
 public:
  UpdateCancelled() : std::runtime_error("Firmware update cancelled: the application is closing") {}
};

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = module_logger("protocol_bridge");
  return instance;
}

// Catalogue values are truthy unless absent, null, false, zero or empty.
bool is_truthy(const json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0.0;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  if (it->is_array() || it->is_object()) return !it->empty();
  return true;
}

bool is_json_true(const json& entry, const char* key) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_boolean() && it->get<bool>();
}

// Text of a catalogue value: strings as they are, absent or null as empty text, anything else
// as its JSON text.
std::string text_of(const json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// The catalogue's "size" as an integer: numbers truncated toward zero, texts holding a decimal
// integer converted, absent or null giving null. Anything else fails the check.
Json size_of(const json& entry) {
  const auto it = entry.find("size");
  if (it == entry.end() || it->is_null()) return nullptr;
  if (it->is_number_integer()) return *it;
  if (it->is_number_float()) {
    const double truncated = std::trunc(it->get<double>());
    if (truncated >= -9.2e18 && truncated <= 9.2e18) return static_cast<std::int64_t>(truncated);
  } else if (it->is_string()) {
    std::string text = it->get<std::string>();
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    const std::string trimmed =
        first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    std::size_t digits_at = !trimmed.empty() && (trimmed[0] == '+' || trimmed[0] == '-') ? 1 : 0;
    const bool all_digits = trimmed.size() > digits_at &&
                            trimmed.find_first_not_of("0123456789", digits_at) == std::string::npos;
    if (all_digits) {
      try {
        return static_cast<std::int64_t>(std::stoll(trimmed));
      } catch (const std::out_of_range&) {
      }
    }
  }
  throw qiro::InvalidValueError("Invalid firmware size: " + it->dump());
}

Json firmware_entry(const json& entry) {
  Json out = Json::object();
  const std::string version = text_of(entry, "rev");
  out["version"] = version;
  out["link"] = text_of(entry, "link");
  out["notes"] = text_of(entry, "notes");
  out["prod"] = is_json_true(entry, "prod");
  out["date"] = text_of(entry, "date");
  out["size"] = size_of(entry);
  out["update_required"] = qiro::firmware_update_required(version);
  return out;
}

// The state the progress text of the transfer stands for.
const char* state_of_progress(const std::string& text) {
  if (text.find("Verifying") != std::string::npos) return "VERIFYING";
  if (text.find("Rebooting") != std::string::npos) return "REBOOTING";
  if (text.find("Erasing") != std::string::npos) return "PREPARING";
  return "FLASHING";
}

// A path the file system can name: not empty, and without a NUL, at which every system call
// would stop ("diy.gbl\0-other.txt" would open diy.gbl).
bool is_file_path(const std::string& path) {
  return !path.empty() && path.find('\0') == std::string::npos;
}

// The path for a message: a NUL shown as \0 (a message text ends at a raw one).
std::string printable_path(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

qiro::Bytes read_firmware_file(const fs::path& path) {
  // Bounded as images from the update service are, and tested before reading: an oversized
  // file would be refused only after it filled memory.
  const auto too_large = [&] {
    return qiro::InvalidValueError("Firmware file " + utf8_from_path(path) + " is larger than " +
                                   std::to_string(qiro::MAX_FIRMWARE_IMAGE_BYTES) + " bytes");
  };
  const std::uintmax_t size = fs::file_size(path);
  if (size > qiro::MAX_FIRMWARE_IMAGE_BYTES) throw too_large();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::system_error(errno, std::generic_category(), "Cannot open " + utf8_from_path(path));
  }
  // Room for the tested size and one byte more, which tells a file that grew after the test:
  // that one is read on, only up to one byte past the bound. (A buffer of the whole bound,
  // filled with zeros, cost milliseconds of every update.)
  qiro::Bytes data(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t read = 0;
  for (;;) {
    in.read(data.data() + read, static_cast<std::streamsize>(data.size() - read));
    if (in.bad()) {
      throw std::system_error(errno, std::generic_category(),
                              "Cannot read " + utf8_from_path(path));
    }
    read += static_cast<std::size_t>(in.gcount());
    if (read < data.size() || data.size() > qiro::MAX_FIRMWARE_IMAGE_BYTES) break;
    data.resize(std::min(data.size() * 2, qiro::MAX_FIRMWARE_IMAGE_BYTES + 1), '\0');
  }
  data.resize(read);
  if (data.size() > qiro::MAX_FIRMWARE_IMAGE_BYTES) throw too_large();
  return data;
}

FirmwareFailure describe_firmware_failure(const std::exception& failure) {
  std::string message;
  std::string stage = "Upgrade halted on error";
  if (const auto* e = dynamic_cast<const qiro::OtaTimeoutError*>(&failure)) {
    message = error_text(408, "Communication timeout during " + e->stage + ": " + e->what());
    stage = "Upgrade halted on timeout";
  } else if (dynamic_cast<const qiro::OtaModelMismatchError*>(&failure) != nullptr) {
    message = error_text(412, std::string("Firmware model mismatch: ") + failure.what());
    stage = "Upgrade halted on model mismatch";
  } else if (const auto* s = dynamic_cast<const qiro::OtaStatusError*>(&failure)) {
    switch (s->status_code) {
      case qiro::OTA_VERIFY_FAIL:
        message = error_text(409,
                             "Firmware verification failed: GBL image was rejected by "
                             "bootloader (invalid signature or incompatible target)");
        break;
      case qiro::OTA_STORAGE_ERR:
        message = error_text(410,
                             "Flash storage error: Target device failed to erase or write to "
                             "storage slot");
        break;
      case qiro::OTA_BUSY:
        message =
            error_text(411, "Device is busy: Another operation or flash erase is in progress");
        break;
      default:
        message = error_text(407, "Upgrade failed during " + s->stage + ": " + s->status_name() +
                                      " (" + std::to_string(s->status_code) + ")");
    }
  } else {
    const std::string text = failure.what();
    message = text.starts_with("[Error ") ? text : error_text(407, text);
  }
  return {message, stage};
}

Json usable_firmware_entries(const std::vector<nlohmann::json>& entries,
                             const std::string& channel) {
  Json firmwares = Json::array();
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    if (channel == "stable" && !is_json_true(entry, "prod")) continue;
    if (!is_truthy(entry, "rev") || !is_truthy(entry, "link")) continue;
    firmwares.push_back(firmware_entry(entry));
  }
  return firmwares;
}

Json ProtocolBridge::check_firmware_update(const std::string& channel) {
  const auto client = active_client.load();
  if (!client) return api_error(101, NOT_CONNECTED);
  try {
    auto status = active_status.load();
    if (!status) {
      if (auto read = client->get_status()) {
        status = std::make_shared<const qiro::models::BridgeStatus>(std::move(*read));
      }
    }
    if (!status || status->ota_device_id == 0) {
      return api_error(401,
                       "Connected device does not report an OTA Device ID. Online update is "
                       "disabled to prevent flashing wrong firmware.");
    }
    _store_status_for(client, status);

    const std::uint32_t id = status->ota_device_id;
    const std::vector<json> entries = qiro::fetch_firmware_list(id);
    if (entries.empty()) {
      return api_error(402, "No firmware found for device ID " + std::to_string(id));
    }
    Json firmwares = usable_firmware_entries(entries, channel);
    if (firmwares.empty()) {
      return api_error(402, "No firmware found on channel '" + channel + "' for device ID " +
                                std::to_string(id));
    }
    return ok({{"firmwares", std::move(firmwares)}, {"channel", channel}});
  } catch (const std::exception& e) {
    return api_error(403, std::string("Failed to check firmware: ") + e.what());
  }
}

std::variant<std::string, Json> ProtocolBridge::_choose_local_file(
    Window& window, const std::vector<std::string>& file_types, const std::string& title) {
  const auto chosen = window.create_file_dialog(file_types, title);
  if (!chosen || chosen->empty()) {
    Json cancelled = Json::object();
    cancelled["success"] = false;
    cancelled["cancelled"] = true;
    return cancelled;
  }
  return chosen->front();
}

Json ProtocolBridge::select_local_firmware_file(const std::string& title) {
  const auto window = _window.load();
  if (!window || _window_closed.load()) return api_error(501, "Window not initialized");
  try {
    const auto chosen = _choose_local_file(*window, FIRMWARE_FILE_TYPES, title);
    if (const Json* refusal = std::get_if<Json>(&chosen)) return *refusal;
    const std::string& path = std::get<std::string>(chosen);
    const fs::path file = path_from_utf8(path);
    if (std::error_code ec; !is_file_path(path) || !fs::is_regular_file(file, ec)) {
      return api_error(404, "File not found: " + printable_path(path));
    }
    const auto size = fs::file_size(file);
    return ok(
        {{"file_path", path}, {"file_name", utf8_from_path(file.filename())}, {"file_size", size}});
  } catch (const std::exception& e) {
    return api_error(405, std::string("Error selecting file: ") + e.what());
  }
}

Json ProtocolBridge::inspect_firmware_file(const std::string& file_path) {
  const fs::path file = path_from_utf8(file_path);
  // The same rule as for an update: a path the window does not let the page read is missing.
  const auto window = _window.load();
  const bool readable = !window || window->may_read_local_file(file_path);
  if (std::error_code ec; !readable || !is_file_path(file_path) || !fs::is_regular_file(file, ec)) {
    return api_error(404, "File not found: " + printable_path(file_path));
  }
  qiro::Bytes image;
  try {
    image = read_firmware_file(file);
  } catch (const std::exception& e) {
    return api_error(405, std::string("Error selecting file: ") + e.what());
  }

  using Kind = qiro::GblImageInfo::Kind;
  const qiro::GblImageInfo info = qiro::inspect_gbl_image(image);
  Json problem = nullptr;
  switch (info.kind) {
    case Kind::empty:
      problem = "Not a GBL image: the file is empty";
      break;
    case Kind::html_page:
      problem = "Not a GBL image: the file is a web page";
      break;
    case Kind::no_application_tag:
      problem = "Not a GBL image: no application tag names what it is built for";
      break;
    case Kind::gbl:
      break;
  }

  // The unit's model as the transfer's model test sees it. A unit that does not answer
  // leaves it unknown: choosing a file needs no unit.
  std::shared_ptr<const qiro::models::BridgeStatus> status;
  if (const auto client = active_client.load()) {
    status = active_status.load();
    if (!status) {
      try {
        if (auto read = client->get_status()) {
          status = std::make_shared<const qiro::models::BridgeStatus>(std::move(*read));
          _store_status_for(client, status);
        }
      } catch (const std::exception& e) {
        logger()->debug("No status to compare the firmware file with: {}", e.what());
      }
    }
  }
  const std::optional<std::string> unit_model =
      status ? qiro::unit_firmware_model(*status) : std::nullopt;
  Json matches = nullptr;
  Json mismatch = nullptr;
  if (info.kind == Kind::gbl && info.product_id && status &&
      (unit_model || *info.product_id == "DIY")) {
    const auto refused = qiro::firmware_model_mismatch(*info.product_id, *status);
    matches = !refused;
    if (refused) mismatch = *refused;
  }
  Json result = ok({{"file_path", file_path},
                    {"file_name", utf8_from_path(file.filename())},
                    {"file_size", image.size()}});
  result["is_gbl"] = info.kind == Kind::gbl;
  result["problem"] = std::move(problem);
  result["product_id"] = info.product_id ? Json(*info.product_id) : Json(nullptr);
  result["unit_model"] = unit_model ? Json(*unit_model) : Json(nullptr);
  result["matches"] = std::move(matches);
  result["mismatch"] = std::move(mismatch);
  return result;
}

Json ProtocolBridge::start_firmware_flash(const std::string& source_type,
                                          const std::string& file_path, const std::string& channel,
                                          const std::string& download_url) {
  // The update is bound to the connection active now; the worker refuses to stream the image
  // over any other.
  auto client = active_client.load();
  if (!client) return api_error(101, NOT_CONNECTED);

  std::unique_lock lock(ota_lock);
  // A worker that has published its end but not yet left is past every step of its update:
  // a new update waits for it rather than being refused as if one were still running.
  if (!ota_state.value("in_progress", false) && _ota_worker_running) {
    _ota_worker_finished.wait_for(lock, OTA_WORKER_FINISH_WAIT,
                                  [this] { return !_ota_worker_running; });
  }
  if (ota_state.value("in_progress", false) || _ota_worker_running) {
    return api_error(406, "Firmware upgrade already in progress");
  }
  if (_batch_claims(client->host, client->port)) {
    return api_error(413, "A batch update is working on this unit");
  }
  ota_state =
      Json{{"in_progress", true}, {"state", "PREPARING"}, {"stage", "Starting firmware flash..."},
           {"percent", 0},        {"bytes_written", 0},   {"total_size", 0},
           {"error", nullptr},    {"complete", false}};
  try {
    // The previous worker has passed its last step (it cleared _ota_worker_running under this
    // lock), so replacing it joins at once.
    _ota_worker = std::jthread([this, client = std::move(client), source_type, file_path, channel,
                                download_url](std::stop_token stop) {
      _run_firmware_update(stop, client, source_type, file_path, channel, download_url);
    });
    _ota_worker_running = true;
  } catch (const std::system_error& e) {
    const std::string message = error_text(407, e.what());
    ota_state["in_progress"] = false;
    ota_state["state"] = "ERROR";
    ota_state["stage"] = "Upgrade halted on error";
    ota_state["error"] = message;
    return api_failure(message);
  }
  return ok();
}

Json ProtocolBridge::get_ota_progress() {
  std::lock_guard lock(ota_lock);
  return ota_state;
}

void ProtocolBridge::_notify_ota_progress(Json update) {
  static const std::string call_start = "window.onOtaProgress && window.onOtaProgress(";
  std::string script;
  {
    std::lock_guard lock(ota_lock);
    for (auto member = update.begin(); member != update.end(); ++member) {
      ota_state[member.key()] = std::move(member.value());
    }
    // Written out here rather than copied: the worker reports every firmware chunk, and a
    // copy of the state per chunk was a share of the transfer's time.
    script = call_start + to_default_text(ota_state) + ");";
  }
  // Evaluated straight from the worker's thread, not through the UI dispatcher: progress must
  // keep flowing whatever the page's own notification channel is doing.
  const auto window = _window.load();
  if (!window) return;
  try {
    window->evaluate_js(script);
  } catch (const std::exception& e) {
    logger()->debug("Failed to evaluate OTA progress JS: {}", e.what());
  }
}

qiro::Bytes ProtocolBridge::_obtain_online_image(const std::shared_ptr<qiro::BridgeClient>& client,
                                                 const std::string& channel,
                                                 const std::string& download_url) {
  const auto ensure_bound = [&] {
    if (active_client.load() != client) throw NumberedFailure(101, NOT_CONNECTED);
  };
  if (!download_url.empty()) return qiro::download_firmware_image(download_url);

  // The cache and the status belong to the active connection: only use them while it is
  // still the one this update was started on.
  ensure_bound();
  if (const auto cached = cached_online_gbl.load(); cached && !cached->empty()) return *cached;

  auto status = active_status.load();
  if (!status) {
    if (auto read = client->get_status()) {
      status = std::make_shared<const qiro::models::BridgeStatus>(std::move(*read));
    }
  }
  if (!status || status->ota_device_id == 0) {
    throw NumberedFailure(401,
                          "Connected device does not report an OTA Device ID. Online update "
                          "aborted to prevent flashing wrong firmware.");
  }
  auto latest = qiro::fetch_latest_firmware(status->ota_device_id, channel);
  if (!latest) {
    throw NumberedFailure(
        402, "Failed to download firmware for device ID " + std::to_string(status->ota_device_id));
  }
  return std::move(latest->image);
}

void ProtocolBridge::_run_firmware_update(const std::stop_token& stop,
                                          const std::shared_ptr<qiro::BridgeClient>& client,
                                          const std::string& source_type,
                                          const std::string& file_path, const std::string& channel,
                                          const std::string& download_url) {
  const auto ensure_bound = [&] {
    if (active_client.load() != client) throw NumberedFailure(101, NOT_CONNECTED);
  };
  try {
    qiro::Bytes image;
    if (source_type == "online") {
      _notify_ota_progress(
          {{"state", "DOWNLOADING"}, {"stage", "Downloading firmware image..."}, {"percent", 0}});
      image = _obtain_online_image(client, channel, download_url);
      // Cached for this connection only: an image fetched while the page connected elsewhere
      // must not be offered to the new unit.
      ensure_bound();
      auto cached = std::make_shared<const qiro::Bytes>(image);
      cached_online_gbl.store(cached);
      if (active_client.load() != client) {
        cached_online_gbl.compare_exchange_strong(cached, nullptr);
        throw NumberedFailure(101, NOT_CONNECTED);
      }
    } else if (source_type == "local") {
      const fs::path file = path_from_utf8(file_path);
      // A path the window does not let the page read counts as missing: the answer must not
      // tell whoever sent it which files exist.
      const auto window = _window.load();
      const bool readable = !window || window->may_read_local_file(file_path);
      if (std::error_code ec;
          !readable || !is_file_path(file_path) || !fs::is_regular_file(file, ec)) {
        throw NumberedFailure(404, "Firmware file not found: " + printable_path(file_path));
      }
      _notify_ota_progress({{"state", "PREPARING"},
                            {"stage", "Loading " + utf8_from_path(file.filename()) + "..."},
                            {"percent", 0}});
      image = read_firmware_file(file);
    } else {
      throw std::runtime_error("Unknown source type: " + source_type);
    }

    const auto length = static_cast<std::uint64_t>(image.size());
    _notify_ota_progress({{"state", "PREPARING"},
                          {"stage", "Initializing flash storage slot..."},
                          {"total_size", length},
                          {"bytes_written", 0},
                          {"percent", 0}});
    ensure_bound();
    client->flash_firmware(
        image, [&](std::uint64_t current, std::uint64_t total, const std::string& text) {
          if (stop.stop_requested()) throw UpdateCancelled();
          // Member by member: an initializer list would build a temporary per member, once
          // per chunk.
          Json update = Json::object();
          update["state"] = state_of_progress(text);
          update["stage"] = text;
          update["bytes_written"] = current;
          update["total_size"] = total;
          update["percent"] = total == 0 ? 0 : current * 100 / total;
          _notify_ota_progress(std::move(update));
        });
    _notify_ota_progress({{"state", "REBOOTING"},
                          {"stage", "Firmware verified. Device is rebooting into the new image..."},
                          {"bytes_written", length},
                          {"total_size", length},
                          {"percent", 100},
                          {"in_progress", false},
                          {"complete", true},
                          {"error", nullptr}});
  } catch (const std::exception& failure) {
    const auto [message, stage] = describe_firmware_failure(failure);
    _notify_ota_progress({{"state", "ERROR"},
                          {"stage", stage},
                          {"in_progress", false},
                          {"complete", false},
                          {"error", message}});
  } catch (...) {
    _notify_ota_progress({{"state", "ERROR"},
                          {"stage", "Upgrade halted on error"},
                          {"in_progress", false},
                          {"complete", false},
                          {"error", error_text(407, "Unknown error")}});
  }
  {
    std::lock_guard lock(ota_lock);
    ota_state["in_progress"] = false;
    _ota_worker_running = false;
  }
  _ota_worker_finished.notify_all();
}

namespace {

const OperationRegistrar reg_check_firmware_update{
    "check_firmware_update", {{"channel", Json("stable")}}, [](ProtocolBridge& b, const Args& a) {
      return b.check_firmware_update(a.get<std::string>(0));
    }};

const OperationRegistrar reg_select_local_firmware_file{
    "select_local_firmware_file", {{"title", Json()}}, [](ProtocolBridge& b, const Args& a) {
      return b.select_local_firmware_file(a.get_optional<std::string>(0).value_or(""));
    }};

const OperationRegistrar reg_inspect_firmware_file{
    "inspect_firmware_file", {{"file_path", nullptr}}, [](ProtocolBridge& b, const Args& a) {
      return b.inspect_firmware_file(a.get<std::string>(0));
    }};

// A null file path or download address counts as none given.
const OperationRegistrar reg_start_firmware_flash{
    "start_firmware_flash",
    {{"source_type", nullptr},
     {"file_path", Json("")},
     {"channel", Json("stable")},
     {"download_url", Json("")}},
    [](ProtocolBridge& b, const Args& a) {
      return b.start_firmware_flash(
          a.get<std::string>(0), a.get_optional<std::string>(1).value_or(""), a.get<std::string>(2),
          a.get_optional<std::string>(3).value_or(""));
    }};

const OperationRegistrar reg_get_ota_progress{
    "get_ota_progress", {}, [](ProtocolBridge& b, const Args&) { return b.get_ota_progress(); }};

}  // namespace
}  // namespace qiro::app
