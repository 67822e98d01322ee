// FileLock's bounded wait, over the platform's non-blocking lock attempt.
#include "platform/file_lock.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

namespace qiro::app {

FileLock::FileLock(const std::filesystem::path& lock_path, std::chrono::milliseconds max_wait)
    : _handle(file_lock_os::open_lock_file(lock_path)) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + max_wait;
  // Retried at growing intervals: a holder normally lets go within a few milliseconds.
  std::chrono::milliseconds pause{1};
  try {
    while (!file_lock_os::try_lock_file(_handle, lock_path)) {
      const auto now = clock::now();
      if (now >= deadline) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "'" + lock_path.string() +
                                    "' is still held by another program after " +
                                    std::to_string(max_wait.count()) + " ms");
      }
      std::this_thread::sleep_for(std::min<clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds{50});
    }
  } catch (...) {
    file_lock_os::close_lock_file(_handle);
    throw;
  }
}

FileLock::~FileLock() {
  file_lock_os::close_lock_file(_handle);
}

}  // namespace qiro::app
