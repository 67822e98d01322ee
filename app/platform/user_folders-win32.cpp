// Windows: the wide environment (values outside the ANSI code page survive), APPDATA for the
// settings, the user profile as home, and _wfopen for Unicode paths.
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "platform/user_folders.hpp"

namespace qiro::app {
namespace fs = std::filesystem;

std::optional<fs::path> environment_path(const char* name) {
  // Widens char by char, which is right for ASCII names such as the ones this code passes.
  const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  const wchar_t* value = ::_wgetenv(wide_name.c_str());
  if (value == nullptr || value[0] == 0) return std::nullopt;
  return fs::path(value);
}

fs::path home_folder() {
  if (auto profile = environment_path("USERPROFILE")) return *profile;
  auto drive = environment_path("HOMEDRIVE");
  auto rest = environment_path("HOMEPATH");
  // HOMEPATH carries no drive, so both variables are needed. They are joined as text: "C:" and
  // "\Users\me" give "C:\Users\me".
  if (drive && rest) return fs::path(drive->native() + rest->native());
  return fs::current_path();
}

fs::path settings_base_folder() {
  if (auto appdata = environment_path("APPDATA")) return *appdata;
  // The usual place of the roaming folder, for an environment without APPDATA.
  return home_folder() / "AppData" / "Roaming";
}

std::FILE* open_binary_file(const fs::path& path, bool for_writing) {
  return ::_wfopen(path.c_str(), for_writing ? L"wb" : L"rb");
}

std::FILE* create_new_binary_file(const fs::path& path) {
  // _O_EXCL refuses an existing file in the same step that would create it; _O_BINARY keeps "\n"
  // from being written as "\r\n".
  const int fd =
      ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  std::FILE* file = ::_fdopen(fd, "wb");
  // The descriptor belongs to the stream only once _fdopen has succeeded, so a failure closes it
  // here.
  if (file == nullptr) ::_close(fd);
  return file;
}

}  // namespace qiro::app
