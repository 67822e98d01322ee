// POSIX (Linux and macOS): HOME, else the user database; XDG_CONFIG_HOME on Linux.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/user_folders.hpp"

namespace qiro::app {
namespace fs = std::filesystem;

std::optional<fs::path> environment_path(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset, so that the callers take their fallback and do not build a
  // relative path from it.
  if (value == nullptr || value[0] == 0) return std::nullopt;
  return fs::path(value);
}

fs::path home_folder() {
  if (auto home = environment_path("HOME")) return *home;
  // No HOME (a service account, a stripped environment): ask the user database.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, and only a null found tells that case.
  // The strings of entry lie in buffer, so the path is copied out before buffer goes away.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return fs::path(found->pw_dir);
  }
  return fs::current_path();
}

fs::path settings_base_folder() {
#if defined(__APPLE__)
  return home_folder() / "Library" / "Application Support";
#else
  if (auto config = environment_path("XDG_CONFIG_HOME")) return *config;
  return home_folder() / ".config";
#endif
}

std::FILE* open_binary_file(const fs::path& path, bool for_writing) {
  return std::fopen(path.c_str(), for_writing ? "wb" : "rb");
}

std::FILE* create_new_binary_file(const fs::path& path) {
  // O_EXCL makes the existence check and the creation one step. The process's umask narrows mode
  // 0666.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "wb");
  // fdopen takes over the descriptor only when it succeeds; after a failure it must be closed
  // here.
  if (file == nullptr) ::close(fd);
  return file;
}

}  // namespace qiro::app
