// The file-type filters of a file dialog as the page and the bridge write them, "GBL Firmware
// (*.gbl;*.bin)": a name, and the patterns in its last parentheses.
#pragma once

#include <string>
#include <vector>

namespace qiro::app {

// The patterns of a filter, each trimmed of spaces, empty ones left out: "A (*.a; *.b)" gives
// "*.a" and "*.b". A filter without parentheses gives none.
inline std::vector<std::string> file_type_patterns(const std::string& file_type) {
  std::vector<std::string> patterns;
  const auto open = file_type.rfind('(');
  const auto close = file_type.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return patterns;
  const std::string list = file_type.substr(open + 1, close - open - 1);
  std::size_t start = 0;
  while (start <= list.size()) {
    auto end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string pattern = list.substr(start, end - start);
    pattern.erase(0, pattern.find_first_not_of(' '));
    pattern.erase(pattern.find_last_not_of(' ') + 1);
    if (!pattern.empty()) patterns.push_back(std::move(pattern));
    start = end + 1;
  }
  return patterns;
}

}  // namespace qiro::app
