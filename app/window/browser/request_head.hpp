// A request head as its bytes arrive at the browser window's HTTP server: where it ends and
// whether it has grown past its bounds, and, once complete, the method, target and headers
// the trust check looks at.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <string>

namespace qiro::app {

class HeadScanner {
 public:
  enum class Progress { Incomplete, Complete, TooLarge };

  // `max_bytes` bounds the request line and the headers together; `max_header_lines` the
  // header lines after the request line.
  HeadScanner(std::size_t max_bytes, std::size_t max_header_lines)
      : _max_bytes(max_bytes), _max_header_lines(max_header_lines) {}

  // Appends bytes received and tells where the head stands. Once Complete, head_end() is
  // where the head ends in data() (the bytes after it are the body's first).
  Progress append(const char* bytes, std::size_t size);
  std::size_t head_end() const { return _head_end; }
  std::string& data() { return _data; }
  // Lets go of the bytes kept (a refused head is not read further).
  void discard();

 private:
  std::size_t _max_bytes;
  std::size_t _max_header_lines;
  std::string _data;
  std::size_t _line_start = 0;  // where the line being received starts in _data
  std::size_t _lines = 0;       // complete lines, the request line included
  std::size_t _head_end = 0;    // 0 until the empty line after the headers has arrived
};

// The method, target and headers of a complete head (its body not read).
httplib::Request parse_head(const std::string& head);

}  // namespace qiro::app
