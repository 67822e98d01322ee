// FileLock: an exclusive advisory lock on a lock file beside the file it protects, held for
// the object's lifetime, between threads and processes alike. Every read and every
// read-change-write of the settings file holds it.
#pragma once

#include <cstdint>
#include <filesystem>

namespace qiro::app {

class FileLock {
 public:
  // Creates the lock file when missing and waits until the lock is granted.
  // Throws std::system_error.
  explicit FileLock(const std::filesystem::path& lock_path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  std::intptr_t _handle;  // a descriptor on POSIX, a HANDLE on Windows
};

}  // namespace qiro::app
