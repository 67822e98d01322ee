// FileLock: an exclusive advisory lock on a lock file, held for the object's lifetime, so
// that instances of the application (and threads of one) take turns on a file they share.
#pragma once

#include <cstdint>
#include <filesystem>

namespace qiro::app {

class FileLock {
 public:
  // Opens (creating it when missing) the lock file and waits until the lock is held. The
  // lock file's folder must exist. Throws std::system_error.
  explicit FileLock(const std::filesystem::path& lock_path);
  // Releases the lock; the lock file stays for the next holder.
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  std::intptr_t _handle;  // the platform's handle of the open lock file
};

}  // namespace qiro::app
