// JSON text in the layouts this application writes, and a parser that refuses nesting deep
// enough to exhaust the stack of the recursive code that later copies or prints the value.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qiro::app {

// The settings-file layout: two spaces of indentation per level, one member or element per
// line, ": " after each key, every character outside ASCII written as \uXXXX escapes of its
// UTF-16 code units, and no line break after the last brace.
std::string to_settings_text(const nlohmann::ordered_json& value);

// The one-line default layout: ", " between items and ": " after each key, ASCII-only
// escapes as above. The result is both a JSON text and a valid script object literal.
std::string to_default_text(const nlohmann::ordered_json& value);

// Deepest nesting of arrays and objects accepted by parse_json_text.
inline constexpr std::size_t MAX_JSON_DEPTH = 128;

// A JSON text nested deeper than the parser accepts.
class JsonDepthError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses one JSON text (UTF-8). Throws nlohmann::ordered_json::exception for malformed text,
// and JsonDepthError when arrays and objects nest deeper than max_depth.
nlohmann::ordered_json parse_json_text(std::string_view text,
                                       std::size_t max_depth = MAX_JSON_DEPTH);

}  // namespace qiro::app
