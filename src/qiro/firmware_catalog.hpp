// Client of the vendor's firmware update service: the firmware list of one unit model, the
// download of one image, and the newest image of a release channel. Keeps no state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qiro/exceptions.hpp"
#include "qiro/firmware_limits.hpp"
#include "qiro/frames.hpp"

namespace qiro {

inline constexpr std::string_view FIRMWARE_USER_AGENT = "QIROConfig/1.0";
// Each limit bounds establishing the connection and every single wait for data, not the
// exchange as a whole.
inline constexpr std::chrono::milliseconds FIRMWARE_LIST_TIMEOUT{10'000};
inline constexpr std::chrono::milliseconds FIRMWARE_DOWNLOAD_TIMEOUT{30'000};
// Largest bodies read: a list holds a few kilobytes, an image at most
// MAX_FIRMWARE_IMAGE_BYTES. A longer answer is refused while it streams.
inline constexpr std::size_t MAX_FIRMWARE_LIST_BYTES = 4 * 1024 * 1024;

// An HTTPS exchange that failed below HTTP (name resolution, connection, certificate or host
// name verification, a scheme other than https, a transfer cut short). The text is the HTTPS
// client's own.
class HttpsError : public virtual QiroError {
 public:
  HttpsError(const std::string& message, int curl_code)
      : QiroError(message), curl_code_(curl_code) {}
  int curl_code() const { return curl_code_; }

 private:
  int curl_code_;
};

// The connection could not be made, or no data arrived, within the request's limit.
class HttpsTimeoutError : public HttpsError, public TimeoutError {
 public:
  HttpsTimeoutError(const std::string& message, int curl_code)
      : QiroError(message), HttpsError(message, curl_code), TimeoutError(message) {}
};

// The service answered with a status outside the 2xx range.
class HttpStatusError : public virtual QiroError {
 public:
  HttpStatusError(const std::string& message, long status_code)
      : QiroError(message), status_code_(status_code) {}
  long status_code() const { return status_code_; }

 private:
  long status_code_;
};

// The image of the newest build of a release channel, with its version and release notes.
struct LatestFirmware {
  std::string version;
  Bytes image;
  std::string notes;
};

// GET over HTTPS with the User-Agent above, following redirects (https only), certificate
// and host name verification on, trusting the PEM file named by QIRO_CA_BUNDLE instead of
// the system store when that variable is set. Returns the body unchanged; a body longer than
// max_bytes (declared or streamed) ends the transfer with an HttpsError.
// Throws HttpsError, HttpsTimeoutError or HttpStatusError.
Bytes https_get(const std::string& url, std::chrono::milliseconds wait_limit,
                std::size_t max_bytes);

// The catalogue entries for a unit model, in the service's order (newest first), or an
// empty list when the service answers a JSON value other than an array.
// Throws as https_get, and InvalidValueError for a body that is not UTF-8 or not JSON.
std::vector<nlohmann::json> fetch_firmware_list(std::uint32_t ota_device_id);

// The body behind an image link, unchanged. Throws as https_get.
Bytes download_firmware_image(const std::string& link);

// The newest image of a channel: "stable" takes the first entry whose "prod" is the JSON
// value true, "dev" the first entry; any other channel, an empty catalogue, or a picked
// entry without "rev" or "link" gives nothing. Throws what the two functions above throw.
std::optional<LatestFirmware> fetch_latest_firmware(std::uint32_t ota_device_id,
                                                    std::string_view channel = "stable");

}  // namespace qiro
