/*
 * Finds the end of a request head that arrives in pieces, then splits the finished head into
 * method, target and headers. HeadScanner keeps its place between appends, so each piece is
 * searched for line ends just once and a line may be cut anywhere. parse_head expects a complete
 * head and skips lines it cannot use instead of failing.
 */
#include "window/browser/request_head.hpp"

#include <algorithm>

namespace qiro::app {

HeadScanner::Progress HeadScanner::append(const char* bytes, std::size_t size) {
  const std::size_t scan_from = _data.size();
  _data.append(bytes, size);
  // The head ends at the first empty line ("\r\n") after the request line.
  for (auto nl = _data.find('\n', scan_from); nl != std::string::npos;
       nl = _data.find('\n', nl + 1)) {
    // For "GET / HTTP/1.1\r\n" and "Host: a\r\n" the next line starts at 25; a "\r\n" there has
    // its newline at 26, so the length is 2 and the head ends at 27.
    const bool empty_line = nl + 1 - _line_start == 2 && _data[_line_start] == '\r';
    if (_lines > 0 && empty_line) {
      _head_end = nl + 1;
      break;
    }
    ++_lines;
    _line_start = nl + 1;
    if (_lines - 1 > _max_header_lines) break;
  }
  // The request line is not counted, and the min keeps zero lines from wrapping. A finished head
  // is measured by its end alone, so body bytes that came with it do not count.
  if (_lines - std::min<std::size_t>(_lines, 1) > _max_header_lines ||
      (_head_end == 0 && _data.size() > _max_bytes) || _head_end > _max_bytes) {
    return Progress::TooLarge;
  }
  return _head_end == 0 ? Progress::Incomplete : Progress::Complete;
}

void HeadScanner::discard() {
  _data.clear();
  _data.shrink_to_fit();
}

httplib::Request parse_head(const std::string& head) {
  httplib::Request req;
  std::size_t pos = head.find('\n');
  const std::string request_line = head.substr(0, pos);
  const auto space = request_line.find(' ');
  req.method = request_line.substr(0, space);
  if (space != std::string::npos) {
    const auto end = request_line.find(' ', space + 1);
    // In "GET /a?b HTTP/1.1" the spaces are at 3 and 8, which gives the target "/a?b" and the path
    // "/a".
    req.target = request_line.substr(space + 1, end == std::string::npos ? end : end - space - 1);
    req.path = req.target.substr(0, req.target.find('?'));
  }
  while (pos != std::string::npos && pos + 1 < head.size()) {
    const std::size_t start = pos + 1;
    pos = head.find('\n', start);
    std::string line = head.substr(start, pos == std::string::npos ? pos : pos - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t");
    value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
    // The headers are a multimap, so a repeated name keeps each of its values.
    req.headers.emplace(line.substr(0, colon), std::move(value));
  }
  return req;
}

}  // namespace qiro::app
