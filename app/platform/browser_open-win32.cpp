#include "browser_open.hpp"

// windows.h comes first: the other Win32 headers rely on its definitions.
#include <windows.h>

#include <shellapi.h>

#include <string>

namespace qiro::app {
namespace {

std::wstring widen(const std::string& text) {
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

}  // namespace

std::optional<std::string> open_in_browser(const std::string& url) {
  const std::wstring address = widen(url);
  // ShellExecuteW reports success as a value above 32.
  const auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) return "ShellExecuteW failed with code " + std::to_string(result);
  return std::nullopt;
}

}  // namespace qiro::app
