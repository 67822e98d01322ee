// JSON text in the layouts this application writes, and the parser for JSON text from outside
// (limited in size and nesting, so that a hostile text cannot exhaust the stack).
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qiro/json_input.hpp"

namespace qiro::app {

// The settings-file layout: two spaces of indentation per level, one member or element per
// line, ": " after each key, every character outside ASCII written as \uXXXX escapes of its
// UTF-16 code units, and no line break after the last brace.
std::string to_settings_text(const nlohmann::ordered_json& value);

// The one-line default layout: ", " between items and ": " after each key, ASCII-only
// escapes as above. The result is both a JSON text and a valid script object literal.
std::string to_default_text(const nlohmann::ordered_json& value);

// A value that may be absent as JSON: null when it is.
template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Deepest nesting of arrays and objects accepted by parse_json_text.
inline constexpr std::size_t MAX_JSON_DEPTH = qiro::MAX_JSON_DEPTH;

// A JSON text larger or nested deeper than the parser accepts.
using JsonDepthError = qiro::JsonLimitError;

// Parses one JSON text from outside the process (an RPC line, a script-bridge message, the
// settings file): the library's limited parser (qiro/json_input.hpp) with ordered members.
// Throws nlohmann::ordered_json::exception for malformed text, and JsonDepthError for a text
// longer than max_bytes or nested deeper than max_depth.
inline nlohmann::ordered_json parse_json_text(std::string_view text,
                                              std::size_t max_depth = MAX_JSON_DEPTH,
                                              std::size_t max_bytes = qiro::MAX_JSON_TEXT_BYTES) {
  return qiro::parse_json_input<nlohmann::ordered_json>(text, max_depth, max_bytes);
}

}  // namespace qiro::app
