// FileLock: an exclusive advisory lock on a lock file, held for the object's lifetime, so
// that instances of the application (and threads of one) take turns on a file they share.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace qiro::app {

class FileLock {
 public:
  // Opens (creating it when missing, readable and writable by its owner only) the lock file
  // and waits up to max_wait for the lock, so that a holder that never lets go (another
  // program, a stopped instance) cannot stall the caller. The lock file's folder must exist.
  // Throws std::system_error: std::errc::resource_unavailable_try_again when the wait ran
  // out, the system's error otherwise.
  FileLock(const std::filesystem::path& lock_path, std::chrono::milliseconds max_wait);
  // Releases the lock; the lock file stays for the next holder.
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  std::intptr_t _handle;  // the platform's handle of the open lock file
};

namespace file_lock_os {
// The platform's primitives behind FileLock (file_lock-<platform>.cpp). open_lock_file and
// try_lock_file throw std::system_error; try_lock_file returns false while another holds it.
std::intptr_t open_lock_file(const std::filesystem::path& lock_path);
bool try_lock_file(std::intptr_t handle, const std::filesystem::path& lock_path);
void close_lock_file(std::intptr_t handle);
}  // namespace file_lock_os

}  // namespace qiro::app
