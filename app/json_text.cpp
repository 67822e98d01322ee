#include "json_text.hpp"

#include <string>

namespace qiro::app {
namespace {

struct Layout {
  int indent;  // spaces per level; negative writes everything on one line
  std::string_view item_separator;
  std::string_view key_separator;
};

void write_value(std::string& out, const nlohmann::ordered_json& value, const Layout& layout,
                 int level);

void write_break(std::string& out, const Layout& layout, int level) {
  if (layout.indent < 0) return;
  out += '\n';
  out.append(static_cast<std::size_t>(layout.indent * level), ' ');
}

void write_scalar(std::string& out, const nlohmann::ordered_json& value) {
  // The library's own writer escapes strings and formats numbers; ensure_ascii turns every
  // non-ASCII character into \uXXXX (surrogate pairs above U+FFFF).
  out += value.dump(-1, ' ', /*ensure_ascii=*/true);
}

template <typename Items, typename WriteItem>
void write_container(std::string& out, char open, char close, bool empty, const Items& items,
                     const Layout& layout, int level, WriteItem write_item) {
  if (empty) {
    out += open;
    out += close;
    return;
  }
  out += open;
  bool first = true;
  for (const auto& item : items) {
    if (!first) {
      // With indentation the separator ends at the line break, so no blank trails the comma.
      out += layout.indent < 0 ? layout.item_separator : std::string_view(",");
    }
    first = false;
    write_break(out, layout, level + 1);
    write_item(item);
  }
  write_break(out, layout, level);
  out += close;
}

void write_value(std::string& out, const nlohmann::ordered_json& value, const Layout& layout,
                 int level) {
  if (value.is_object()) {
    write_container(out, '{', '}', value.empty(), value.items(), layout, level,
                    [&](const auto& member) {
                      write_scalar(out, nlohmann::ordered_json(member.key()));
                      out += layout.key_separator;
                      write_value(out, member.value(), layout, level + 1);
                    });
  } else if (value.is_array()) {
    write_container(out, '[', ']', value.empty(), value, layout, level,
                    [&](const auto& element) { write_value(out, element, layout, level + 1); });
  } else {
    write_scalar(out, value);
  }
}

}  // namespace

std::string to_settings_text(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value, Layout{2, ",", ": "}, 0);
  return out;
}

std::string to_default_text(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value, Layout{-1, ", ", ": "}, 0);
  return out;
}

}  // namespace qiro::app
