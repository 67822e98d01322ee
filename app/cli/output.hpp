// Output: everything `qiro` writes. Readable aligned tables by default; with --json one JSON
// document per command on standard output, or one JSON object per line for streams (log
// lines, progress). Errors go to standard error as the bridge words them; --quiet drops
// progress and notes, never results or errors. Safe to use from several threads.
#pragma once

#include <iosfwd>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qiro::cli {

using Json = nlohmann::ordered_json;

struct OutputOptions {
  bool json = false;
  bool quiet = false;
};

class Output {
 public:
  Output(OutputOptions options, std::ostream& out, std::ostream& err);

  bool json() const { return _options.json; }
  bool quiet() const { return _options.quiet; }

  // The command's result as one JSON document (for --json).
  void document(const Json& value);
  // One item of a stream as one line of JSON, written out at once (for --json).
  void json_line(const Json& value);

  // Rows under a header, each column as wide as its widest cell.
  void table(const std::vector<std::string>& header,
             const std::vector<std::vector<std::string>>& rows);
  // "label  value" lines with the values aligned.
  using Field = std::pair<std::string, std::string>;
  void fields(const std::vector<Field>& rows);
  // One line of text for a reader, written out at once.
  void line(const std::string& text);

  // A failure (the bridge's numbered message, or the program's own), always shown.
  void error(const std::string& text);
  // Something the user may want to know on the way (not with --quiet), on standard error.
  void note(const std::string& text);

 private:
  OutputOptions _options;
  std::mutex _mutex;  // guards writing to _out and _err, so lines of threads never mix
  std::ostream& _out;
  std::ostream& _err;
};

// A JSON value as a cell of a table: text as it is, null as "-", others as JSON.
std::string cell_text(const Json& value);

// The width of UTF-8 text on a terminal, counted in code points.
std::size_t display_width(const std::string& text);

}  // namespace qiro::cli
