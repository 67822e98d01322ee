#include "json_text.hpp"

#include <string>

namespace qiro::app {
namespace {

// One writer of the library for every key and scalar of a text: each dump of a value on its
// own would set up a writer (and look up the locale) again, which made a share of the cost of
// a notification written once per firmware chunk.
using ValueWriter = nlohmann::detail::serializer<nlohmann::ordered_json>;

void write_value(std::string& out, ValueWriter& writer, const nlohmann::ordered_json& value) {
  // The library's own writer escapes strings and formats numbers; ensure_ascii turns every
  // non-ASCII character into \uXXXX (surrogate pairs above U+FFFF).
  constexpr bool ENSURE_ASCII = true;
  if (value.is_object() && !value.empty()) {
    out += '{';
    bool first = true;
    for (auto member = value.begin(); member != value.end(); ++member) {
      if (!first) out += ", ";
      first = false;
      writer.dump(nlohmann::ordered_json(member.key()), false, ENSURE_ASCII, 0);
      out += ": ";
      write_value(out, writer, member.value());
    }
    out += '}';
  } else if (value.is_array() && !value.empty()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      write_value(out, writer, element);
    }
    out += ']';
  } else {
    writer.dump(value, false, ENSURE_ASCII, 0);
  }
}

}  // namespace

std::string to_settings_text(const nlohmann::ordered_json& value) {
  // The library's indented layout is exactly the settings layout.
  return value.dump(2, ' ', /*ensure_ascii=*/true);
}

std::string to_default_text(const nlohmann::ordered_json& value) {
  std::string out;
  // Every piece the writer writes is appended to `out` before its dump returns.
  ValueWriter writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ');
  write_value(out, writer, value);
  return out;
}

}  // namespace qiro::app
