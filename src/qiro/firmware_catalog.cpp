#include "qiro/firmware_catalog.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "qiro/constants.hpp"
#include "qiro/json_input.hpp"
#include "qiro/platform/curl_api.hpp"
#include "qiro/utf8.hpp"

namespace qiro {
namespace {

using Clock = std::chrono::steady_clock;

// The HTTPS client's functions, initialised once. A library that cannot be loaded is an
// HTTPS failure like any other.
const platform::CurlApi& initialised_curl() {
  const platform::CurlApi* api = nullptr;
  try {
    api = &platform::curl_api();
  } catch (const std::runtime_error& e) {
    throw HttpsError(e.what(), CURLE_FAILED_INIT);
  }
  static std::once_flag once;
  std::call_once(once, [api] { api->global_init(CURL_GLOBAL_DEFAULT); });
  return *api;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { platform::curl_api().easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { platform::curl_api().slist_free_all(list); }
};

// State shared with the transfer's callbacks. The wait limit is enforced here rather than with
// a whole-exchange timeout: every arrival of data (and every new request after a connect or a
// redirect) restarts the clock, so a slow but steady download is never cut off.
struct Transfer {
  Bytes body;
  std::size_t max_bytes = 0;
  // The flags too_large and stalled record why a callback aborted, because libcurl's own result
  // code says only that a callback did.
  bool too_large = false;
  std::string reason;  // reason phrase of the last status line
  std::chrono::milliseconds wait_limit{};
  Clock::time_point last_activity = Clock::now();
  bool request_sent = false;
  bool stalled = false;

  void touch() { last_activity = Clock::now(); }
};

// The subtraction cannot wrap, since the body grows only by chunks that fit. With a cap of 100 and
// 90 bytes held, a chunk of 10 is taken and one of 11 aborts the transfer. This also covers
// replies that declare no length.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (size * count > t->max_bytes - t->body.size()) {
    // Returning less than was given makes the HTTPS client abort the transfer.
    t->too_large = true;
    return 0;
  }
  t->body.append(data, size * count);
  t->touch();
  return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found\r\n": the phrase after the code, if any.
    std::string_view rest = line;
    // Each pass drops one field: "HTTP/1.1 404 Not Found" becomes "404 Not Found", then "Not
    // Found". A line with too few spaces ends up empty.
    for (int field = 0; field < 2; ++field) {
      const auto space = rest.find(' ');
      rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    }
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) {
      rest.remove_suffix(1);
    }
    // Every status line overwrites the last, so after redirects the phrase belongs to the final
    // response.
    t->reason = std::string(rest);
  }
  t->touch();
  return size * count;
}

// libcurl calls this once a connection is ready and before the request goes out, again for each
// redirect. The flag stays set, so connecting to a redirect target counts against the wait limit.
int on_request(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->request_sent = true;
  t->touch();
  return CURL_PREREQFUNC_OK;
}

// libcurl calls this regularly even when no data moves, which is what lets a silent server be
// noticed. A non-zero return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // Before the first request the connect limit of the HTTPS client applies.
  if (t->request_sent && Clock::now() - t->last_activity > t->wait_limit) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// Tenths are cut, not rounded: 2590 ms gives "2.5 s".
std::string seconds_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return std::to_string(ms / 1000) + "." + std::to_string((ms % 1000) / 100) + " s";
}

template <typename T>
void set_option(CURL* handle, CURLoption option, T value) {
  const CURLcode rc = platform::curl_api().easy_setopt(handle, option, value);
  if (rc != CURLE_OK) {
    throw HttpsError(platform::curl_api().easy_strerror(rc), rc);
  }
}

// The text of a catalogue value: strings as they are, null as empty text, anything else as
// its JSON text.
std::string value_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return value.dump();
}

}  // namespace

Bytes https_get(const std::string& url, std::chrono::milliseconds wait_limit,
                std::size_t max_bytes) {
  const platform::CurlApi& curl = initialised_curl();
  std::unique_ptr<CURL, CurlDeleter> handle(curl.easy_init());
  if (!handle) {
    throw HttpsError("Failed to initialise the HTTPS client", CURLE_FAILED_INIT);
  }
  CURL* h = handle.get();
  Transfer transfer;
  transfer.wait_limit = wait_limit;
  transfer.max_bytes = max_bytes;
  char error_text[CURL_ERROR_SIZE] = {};

  const std::string user_agent = "User-Agent: " + std::string(FIRMWARE_USER_AGENT);
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl.slist_append(nullptr, user_agent.c_str()));

  set_option(h, CURLOPT_URL, url.c_str());
  set_option(h, CURLOPT_HTTPHEADER, headers.get());
  set_option(h, CURLOPT_ERRORBUFFER, error_text);
  set_option(h, CURLOPT_NOSIGNAL, 1L);
  set_option(h, CURLOPT_PROTOCOLS_STR, "https");
  set_option(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set_option(h, CURLOPT_FOLLOWLOCATION, 1L);
  set_option(h, CURLOPT_MAXREDIRS, 10L);
  set_option(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set_option(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* bundle = std::getenv("QIRO_CA_BUNDLE"); bundle != nullptr && *bundle != '\0') {
    set_option(h, CURLOPT_CAINFO, bundle);
    set_option(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  set_option(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(wait_limit.count()));
  // A declared length beyond the cap is refused before the body is read.
  set_option(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  set_option(h, CURLOPT_WRITEFUNCTION, &on_body);
  set_option(h, CURLOPT_WRITEDATA, &transfer);
  set_option(h, CURLOPT_HEADERFUNCTION, &on_header);
  set_option(h, CURLOPT_HEADERDATA, &transfer);
  set_option(h, CURLOPT_PREREQFUNCTION, &on_request);
  set_option(h, CURLOPT_PREREQDATA, &transfer);
  set_option(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  set_option(h, CURLOPT_XFERINFODATA, &transfer);
  set_option(h, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = curl.easy_perform(h);
  if (rc != CURLE_OK) {
    if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      throw HttpsError(
          "Response from " + url + " is larger than " + std::to_string(max_bytes) + " bytes", rc);
    }
    if (transfer.stalled) {
      throw HttpsTimeoutError("No data received for " + seconds_text(wait_limit) + " from " + url,
                              CURLE_OPERATION_TIMEDOUT);
    }
    const std::string text = error_text[0] != '\0' ? error_text : curl.easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      throw HttpsTimeoutError(text, rc);
    }
    throw HttpsError(text, rc);
  }

  long status = 0;
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    std::string text = "HTTP Error " + std::to_string(status);
    if (!transfer.reason.empty()) text += ": " + transfer.reason;
    throw HttpStatusError(text, status);
  }
  return std::move(transfer.body);
}

std::vector<nlohmann::json> fetch_firmware_list(std::uint32_t ota_device_id) {
  // The "&" relies on ota_api_url() already carrying a query string.
  const std::string url = ota_api_url() + "&device=" + std::to_string(ota_device_id);
  const Bytes body = https_get(url, FIRMWARE_LIST_TIMEOUT, MAX_FIRMWARE_LIST_BYTES);
  if (!is_valid_utf8(body)) {
    throw InvalidValueError("Firmware list is not valid UTF-8");
  }
  nlohmann::json doc;
  try {
    doc = parse_json_input(body);
  } catch (const JsonLimitError& e) {
    // Whoever controls the service's content must not be able to crash its clients.
    throw InvalidValueError(std::string("Firmware list is not usable: ") + e.what());
  } catch (const nlohmann::json::parse_error& e) {
    throw InvalidValueError(std::string("Firmware list is not valid JSON: ") + e.what());
  }
  // Valid JSON that is not an array counts as an empty list, not as an error.
  if (!doc.is_array()) return {};
  return std::vector<nlohmann::json>(std::make_move_iterator(doc.begin()),
                                     std::make_move_iterator(doc.end()));
}

Bytes download_firmware_image(const std::string& link) {
  return https_get(link, FIRMWARE_DOWNLOAD_TIMEOUT, MAX_FIRMWARE_IMAGE_BYTES);
}

// Returns nullopt when no entry can be used, including for a channel other than "stable" or "dev";
// download and list errors propagate as exceptions.
std::optional<LatestFirmware> fetch_latest_firmware(std::uint32_t ota_device_id,
                                                    std::string_view channel) {
  const std::vector<nlohmann::json> entries = fetch_firmware_list(ota_device_id);
  if (entries.empty()) return std::nullopt;

  // Points into entries, which must therefore stay unchanged until the function returns.
  const nlohmann::json* picked = nullptr;
  if (channel == "stable") {
    for (const auto& entry : entries) {
      // The type is tested before get<bool>(), so a "prod" of 1 or "true" is passed over instead
      // of throwing.
      if (entry.is_object() && entry.contains("prod") && entry.at("prod").is_boolean() &&
          entry.at("prod").get<bool>()) {
        picked = &entry;
        break;
      }
    }
  } else if (channel == "dev") {
    picked = &entries.front();
  }
  // The pick is final: a later entry that would have qualified is not tried.
  if (picked == nullptr || !picked->is_object() || picked->empty() || !picked->contains("link") ||
      !picked->contains("rev") || !picked->at("link").is_string()) {
    return std::nullopt;
  }

  LatestFirmware latest;
  latest.image = download_firmware_image(picked->at("link").get<std::string>());
  // A numeric revision such as 12 becomes "12".
  latest.version = value_text(picked->at("rev"));
  latest.notes = picked->contains("notes") ? value_text(picked->at("notes")) : std::string();
  return latest;
}

}  // namespace qiro
