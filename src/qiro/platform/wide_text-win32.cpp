/*
 * Converts between UTF-16 wide strings and UTF-8 with the Win32 conversion calls, each made twice:
 * once to measure the result, once to fill a string of that size.
 */
#include <windows.h>

#include <climits>

#include "qiro/wide_text.hpp"

namespace qiro {

std::string utf8_from_wide(std::wstring_view text) {
  // The calls take an int length and fail on 0, so empty text and text longer than INT_MAX both
  // give an empty string.
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int length = static_cast<int>(text.size());
  const int bytes =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), bytes, nullptr, nullptr);
  return out;
}

std::wstring wide_from_utf8(std::string_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int length = static_cast<int>(text.size());
  const int units = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(units), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), units);
  return out;
}

}  // namespace qiro
