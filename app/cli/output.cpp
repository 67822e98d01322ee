/*
 * Formats results and messages and writes them to the two streams. Every writing method holds the
 * one mutex from its first byte to its flush, so a whole table or document stays in one piece
 * between threads. Column widths are measured before the lock is taken, as they depend on the
 * arguments alone.
 */
#include "cli/output.hpp"

#include <algorithm>
#include <ostream>
#include <sstream>

#include "qiro/utf8.hpp"

namespace qiro::cli {

namespace {

// Text from units is not always valid UTF-8: it is shown with replacement characters rather
// than ending the command.
std::string json_text(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

void write_padded(std::ostream& out, const std::string& text, std::size_t width) {
  out << text;
  // Counts display width, not bytes, so accented text still lines up. Text wider than the column
  // is written whole.
  for (std::size_t w = display_width(text); w < width; ++w) out << ' ';
}

}  // namespace

std::size_t display_width(const std::string& text) {
  return qiro::utf8_length(text);
}

std::string cell_text(const Json& value) {
  if (value.is_null()) return "-";
  if (value.is_string()) return value.get<std::string>();
  return json_text(value, -1);
}

Output::Output(OutputOptions options, std::ostream& out, std::ostream& err)
    : _options(options), _out(out), _err(err) {}

void Output::document(const Json& value) {
  std::lock_guard lock(_mutex);
  _out << json_text(value, 2) << std::endl;
}

void Output::json_line(const Json& value) {
  std::lock_guard lock(_mutex);
  _out << json_text(value, -1) << std::endl;
}

void Output::table(const std::vector<std::string>& header,
                   const std::vector<std::vector<std::string>>& rows) {
  // The header fixes the number of columns: further cells in a row are neither measured nor
  // written, and a shorter row simply ends early.
  std::vector<std::size_t> widths(header.size(), 0);
  auto widen = [&widths](const std::vector<std::string>& row) {
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], display_width(row[i]));
    }
  };
  widen(header);
  for (const auto& row : rows) widen(row);

  std::lock_guard lock(_mutex);
  auto write_row = [this, &widths](const std::vector<std::string>& row) {
    std::ostringstream line;
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      // Two blanks part the columns: with a widest cell of 8, the next column starts at offset 10.
      write_padded(line, row[i], widths[i] + 2);
    }
    // No line ends in blanks (the last column, or empty cells at the end).
    std::string text = line.str();
    // For a line of blanks the search gives npos, and npos + 1 wraps to 0, so the whole text is
    // erased and an empty line is written.
    text.erase(text.find_last_not_of(' ') + 1);
    _out << text << '\n';
  };
  write_row(header);
  for (const auto& row : rows) write_row(row);
  _out.flush();
}

void Output::fields(const std::vector<Field>& rows) {
  std::size_t width = 0;
  for (const auto& [label, value] : rows) width = std::max(width, display_width(label));
  std::lock_guard lock(_mutex);
  for (const auto& [label, value] : rows) {
    write_padded(_out, label, width + 2);
    _out << value << '\n';
  }
  _out.flush();
}

void Output::line(const std::string& text) {
  std::lock_guard lock(_mutex);
  _out << text << std::endl;
}

void Output::error(const std::string& text) {
  std::lock_guard lock(_mutex);
  _err << text << std::endl;
}

void Output::note(const std::string& text) {
  if (_options.quiet) return;
  std::lock_guard lock(_mutex);
  _err << text << std::endl;
}

}  // namespace qiro::cli
