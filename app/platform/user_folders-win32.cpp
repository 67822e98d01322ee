// Windows: the wide environment (values outside the ANSI code page survive), APPDATA for the
// settings, the user profile as home, and _wfopen for Unicode paths.
#include <stdlib.h>

#include <string>

#include "platform/user_folders.hpp"

namespace qiro::app {
namespace fs = std::filesystem;

std::optional<fs::path> environment_path(const char* name) {
  const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  const wchar_t* value = ::_wgetenv(wide_name.c_str());
  if (value == nullptr || value[0] == 0) return std::nullopt;
  return fs::path(value);
}

fs::path home_folder() {
  if (auto profile = environment_path("USERPROFILE")) return *profile;
  auto drive = environment_path("HOMEDRIVE");
  auto rest = environment_path("HOMEPATH");
  if (drive && rest) return fs::path(drive->native() + rest->native());
  return fs::current_path();
}

fs::path settings_base_folder() {
  if (auto appdata = environment_path("APPDATA")) return *appdata;
  return home_folder() / "AppData" / "Roaming";
}

std::FILE* open_binary_file(const fs::path& path, bool for_writing) {
  return ::_wfopen(path.c_str(), for_writing ? L"wb" : L"rb");
}

}  // namespace qiro::app
