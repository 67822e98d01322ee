// Paths as the page, the JSON-RPC client and messages carry them: UTF-8 text. On Windows a
// std::filesystem::path built from, or read as, a narrow string uses the ANSI code page, which
// mangles any name outside it; these go through the path's UTF-8 form instead.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qiro::app {

inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8_from_path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace qiro::app
