// FileLock on POSIX: flock on the lock file. flock locks belong to the open file, so two
// threads of one process, each with its own FileLock, exclude each other like two processes.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file_lock.hpp"

namespace qiro::app {

FileLock::FileLock(const std::filesystem::path& lock_path) {
  // O_NOFOLLOW: a symlink planted in the lock file's place must not create or open its target.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(),
                            "Cannot open lock file '" + lock_path.string() + "'");
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(),
                            "Cannot lock '" + lock_path.string() + "'");
  }
  _handle = fd;
}

FileLock::~FileLock() {
  // Closing the descriptor releases the lock.
  ::close(static_cast<int>(_handle));
}

}  // namespace qiro::app
