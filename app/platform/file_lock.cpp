// FileLock's bounded wait, over the platform's non-blocking lock attempt.
#include "platform/file_lock.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace qiro::app {
namespace {

// At most one thread of this process tries a given lock file at a time; the others wait for
// their turn here. Trying is not fair: two threads that take and let go of the lock in a loop
// (the settings readers) would otherwise keep a third (a writer) from ever finding it free,
// and under load that ran past the bound. Between processes the lock file alone decides.
// (A mutex and a condition variable, not std::timed_mutex: ThreadSanitizer does not see the
// latter's timed lock and reports its unlock.)
class Turn {
 public:
  bool take_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(_mutex);
    if (!_free.wait_until(lock, deadline, [this] { return !_taken; })) return false;
    _taken = true;
    return true;
  }
  void give_back() {
    {
      std::lock_guard lock(_mutex);
      _taken = false;
    }
    _free.notify_one();
  }

 private:
  std::mutex _mutex;  // guards _taken
  std::condition_variable _free;
  bool _taken = false;
};

Turn& turn_for(const std::filesystem::path& lock_path) {
  static std::mutex guard;  // guards turns
  static std::map<std::string, std::unique_ptr<Turn>> turns;
  std::lock_guard lock(guard);
  std::unique_ptr<Turn>& turn = turns[lock_path.lexically_normal().string()];
  if (!turn) turn = std::make_unique<Turn>();
  return *turn;
}

std::system_error still_held(const std::filesystem::path& lock_path,
                             std::chrono::milliseconds max_wait) {
  // Appended piece by piece: "'" + path folded into an insert raises a false -Wrestrict in
  // the Windows build's GCC 12 (bug 105329).
  std::string message = "'";
  message += lock_path.string();
  message += "' is still held by another program after ";
  message += std::to_string(max_wait.count());
  message += " ms";
  return std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                           message);
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& lock_path, std::chrono::milliseconds max_wait)
    : _handle(file_lock_os::open_lock_file(lock_path)) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + max_wait;
  try {
    Turn& turn = turn_for(lock_path);
    if (!turn.take_until(deadline)) throw still_held(lock_path, max_wait);
    struct GiveBack {
      Turn& turn;
      ~GiveBack() { turn.give_back(); }
    } give_back{turn};
    // Retried at growing intervals: a holder normally lets go within a few milliseconds.
    std::chrono::milliseconds pause{1};
    while (!file_lock_os::try_lock_file(_handle, lock_path)) {
      const auto now = clock::now();
      if (now >= deadline) throw still_held(lock_path, max_wait);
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
