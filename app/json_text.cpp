#include "json_text.hpp"

#include <string>

namespace qiro::app {
namespace {

void write_value(std::string& out, const nlohmann::ordered_json& value) {
  if (value.is_object() && !value.empty()) {
    out += '{';
    bool first = true;
    for (const auto& member : value.items()) {
      if (!first) out += ", ";
      first = false;
      out += nlohmann::ordered_json(member.key()).dump(-1, ' ', /*ensure_ascii=*/true);
      out += ": ";
      write_value(out, member.value());
    }
    out += '}';
  } else if (value.is_array() && !value.empty()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      write_value(out, element);
    }
    out += ']';
  } else {
    // The library's own writer escapes strings and formats numbers; ensure_ascii turns every
    // non-ASCII character into \uXXXX (surrogate pairs above U+FFFF).
    out += value.dump(-1, ' ', /*ensure_ascii=*/true);
  }
}

}  // namespace

std::string to_settings_text(const nlohmann::ordered_json& value) {
  // The library's indented layout is exactly the settings layout.
  return value.dump(2, ' ', /*ensure_ascii=*/true);
}

std::string to_default_text(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

}  // namespace qiro::app
