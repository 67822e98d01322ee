// The one way JSON text from outside the process becomes a value: a parser with a size and a
// nesting limit. Every copy, comparison and print of a JSON value recurses once per level, so
// a deeply nested text from a peer must be refused before it becomes a value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qiro/exceptions.hpp"

namespace qiro {

// Deepest nesting of arrays and objects accepted by parse_json_input.
inline constexpr std::size_t MAX_JSON_DEPTH = 128;
// Longest text accepted by default: far above any settings file, RPC line or firmware list.
inline constexpr std::size_t MAX_JSON_TEXT_BYTES = 16 * 1024 * 1024;

// A JSON text larger or nested deeper than its reader accepts.
class JsonLimitError : public InvalidValueError {
 public:
  explicit JsonLimitError(const std::string& message)
      : QiroError(message), InvalidValueError(message) {}
};

// Deepest nesting of arrays and objects in a JSON text, counted outside strings. Exact for
// well-formed text; malformed text is refused by the parser anyway.
std::size_t json_nesting_depth(std::string_view text);

// Throws JsonLimitError when the text is longer than max_bytes or nests deeper than max_depth.
void check_json_limits(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH,
                       std::size_t max_bytes = MAX_JSON_TEXT_BYTES);

// Parses one JSON text (UTF-8) into nlohmann::json or nlohmann::ordered_json. Throws
// JsonLimitError (see check_json_limits) before parsing, and the library's
// BasicJson::exception for malformed text.
template <class BasicJson = nlohmann::json>
BasicJson parse_json_input(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH,
                           std::size_t max_bytes = MAX_JSON_TEXT_BYTES) {
  check_json_limits(text, max_depth, max_bytes);
  return BasicJson::parse(text.begin(), text.end());
}

}  // namespace qiro
