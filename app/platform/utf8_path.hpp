// File paths to and from UTF-8 text, the form paths take in JSON and on the wire, whatever the
// platform's own path encoding.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qiro::app {

inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

inline std::string utf8_from_path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace qiro::app
