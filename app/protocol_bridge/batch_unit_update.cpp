// One unit of a batch update: its own connection, the status and model check, the image it
// gets, the transfer, the wait through its reboot and the proof that it runs the image.
#include <exception>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "log.hpp"
#include "protocol_bridge/api_result.hpp"
#include "protocol_bridge/batch_update.hpp"
#include "protocol_bridge/firmware_failure.hpp"
#include "protocol_bridge/firmware_list.hpp"
#include "protocol_bridge/unit_targets.hpp"
#include "qiro/client.hpp"
#include "qiro/constants.hpp"
#include "qiro/firmware_catalog.hpp"

namespace qiro::app {
namespace {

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

}  // namespace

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
    if (!status)
      throw UnitFailure(610, target_text(target.ip, target.port) + " did not report its status");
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
    const auto deadline =
        proof_started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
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
      throw UnitFailure(
          609, "Update not proven: the unit runs " + after->firmware_version +
                   (image_version ? ", not " + *image_version : std::string(", as before")) +
                   " (boot reason " + after->boot_reason_name() + ")");
    }
    finish("updated", [](UnitRun&) {});
  } catch (const UnitSkipped& skipped) {
    finish("skipped", [&](UnitRun& u) { u.reason = skipped.reason; });
  } catch (const TransferStopped&) {
    finish("cancelled",
           [](UnitRun& u) { u.reason = "Transfer stopped; the unit keeps its firmware"; });
  } catch (const std::exception& e) {
    const std::string message = describe_firmware_failure(e).message;
    finish("failed", [&](UnitRun& u) { u.error = message; });
  }
}

}  // namespace qiro::app
