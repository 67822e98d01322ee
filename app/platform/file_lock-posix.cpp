// FileLock on POSIX: flock on the lock file. flock locks belong to the open file, so two
// threads of one process, each with its own FileLock, exclude each other like two processes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file_lock.hpp"

namespace qiro::app::file_lock_os {

std::intptr_t open_lock_file(const std::filesystem::path& lock_path) {
  // O_NOFOLLOW: a symlink planted in the lock file's place must not create or open its target.
  // Mode 0600: another user who can reach the folder must not be able to hold the lock.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(),
                            "Cannot open lock file '" + lock_path.string() + "'");
  }
  // A lock file left readable by others by an earlier version is tightened too.
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) {
    ::fchmod(fd, 0600);
  }
  return fd;
}

bool try_lock_file(std::intptr_t handle, const std::filesystem::path& lock_path) {
  while (::flock(static_cast<int>(handle), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    throw std::system_error(errno, std::generic_category(),
                            "Cannot lock '" + lock_path.string() + "'");
  }
  return true;
}

void close_lock_file(std::intptr_t handle) {
  // Closing the descriptor releases the lock.
  ::close(static_cast<int>(handle));
}

}  // namespace qiro::app::file_lock_os
