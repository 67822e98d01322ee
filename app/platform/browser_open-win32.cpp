#include "browser_open.hpp"

// windows.h comes first: the other Win32 headers rely on its definitions.
#include <windows.h>

#include <shellapi.h>

#include <string>

#include "qiro/wide_text.hpp"

namespace qiro::app {
std::optional<std::string> open_in_browser(const std::string& url) {
  const std::wstring address = wide_from_utf8(url);
  // ShellExecuteW reports success as a value above 32.
  const auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) return "ShellExecuteW failed with code " + std::to_string(result);
  return std::nullopt;
}

}  // namespace qiro::app
