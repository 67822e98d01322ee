// ApiResult helpers: the JSON object a bridge operation returns, "success" first and, on
// failure, "error" holding "[Error NNN] message".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace qiro::app {

// {"success": true, ...data keys in the order given}.
inline nlohmann::ordered_json ok(
    std::initializer_list<std::pair<const char*, nlohmann::ordered_json>> data = {}) {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result["success"] = true;
  for (const auto& [key, value] : data) result[key] = value;
  return result;
}

// "[Error 101] Not connected to a device".
inline std::string error_text(int code, std::string_view message) {
  return "[Error " + std::to_string(code) + "] " + std::string(message);
}

// {"success": false, "error": "[Error NNN] message"}.
inline nlohmann::ordered_json api_error(int code, std::string_view message) {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result["success"] = false;
  result["error"] = error_text(code, message);
  return result;
}

// A failure whose text is already complete (it may or may not carry a number).
inline nlohmann::ordered_json api_failure(std::string error) {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result["success"] = false;
  result["error"] = std::move(error);
  return result;
}

// The answer of work done item by item (units, settings): success, or when any item failed,
// "[Error NNN] Failed on N of M items". The caller adds the per-item results.
inline nlohmann::ordered_json tally_result(int code, std::size_t failed, std::size_t total,
                                           std::string_view items) {
  if (failed == 0) return ok();
  return api_error(code, "Failed on " + std::to_string(failed) + " of " + std::to_string(total) +
                             " " + std::string(items));
}

inline constexpr std::string_view NOT_CONNECTED = "Not connected to a device";

}  // namespace qiro::app
