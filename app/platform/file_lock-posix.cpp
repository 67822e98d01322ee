// POSIX: flock on a descriptor of the lock file. flock locks belong to the open file, so two
// FileLock objects of one process exclude each other as two processes do.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file_lock.hpp"

namespace qiro::app {

FileLock::FileLock(const std::filesystem::path& lock_path) {
  int fd = -1;
  while ((fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) < 0 &&
         errno == EINTR) {
  }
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
  ::close(static_cast<int>(_handle));  // closing the descriptor releases the lock
}

}  // namespace qiro::app
