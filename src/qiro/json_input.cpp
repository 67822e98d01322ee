/*
 * Scans the text once without building a value, so that size and nesting can be refused before any
 * recursive parsing. The length is checked first, so an oversized text is not scanned at all.
 */
#include "qiro/json_input.hpp"

namespace qiro {

std::size_t json_nesting_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string and brackets behind it stay uncounted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) deepest = depth;
        break;
      case ']':
      case '}':
        // A stray closing bracket at depth 0 must not wrap the unsigned counter.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

void check_json_limits(std::string_view text, std::size_t max_depth, std::size_t max_bytes) {
  if (text.size() > max_bytes) {
    throw JsonLimitError("JSON text larger than " + std::to_string(max_bytes) + " bytes");
  }
  if (json_nesting_depth(text) > max_depth) {
    throw JsonLimitError("JSON nesting deeper than " + std::to_string(max_depth) + " levels");
  }
}

}  // namespace qiro
