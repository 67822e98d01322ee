// SharedSlot: one shared_ptr that threads read and replace without another lock. A reader
// gets its own reference, so a concurrent replacement never frees what the reader uses.
// Offers the subset of std::atomic<std::shared_ptr<T>> the bridge uses; a plain mutex
// keeps it visible to ThreadSanitizer, which the library's lock-bit implementation is not.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace qiro::app {

template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(_mutex);
    return _value;
  }

  // The replaced value is released outside the lock (its destructor may do real work).
  void store(std::shared_ptr<T> value) { exchange(std::move(value)); }

  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    std::lock_guard lock(_mutex);
    return std::exchange(_value, std::move(value));
  }

  // Replaces the value with `desired` if it still is `expected`; otherwise loads the
  // current value into `expected`. True when replaced.
  bool compare_exchange_strong(std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::shared_ptr<T> released;
    std::lock_guard lock(_mutex);
    if (_value == expected) {
      released = std::exchange(_value, std::move(desired));
      return true;
    }
    expected = _value;
    return false;
  }

 private:
  mutable std::mutex _mutex;  // guards _value
  std::shared_ptr<T> _value;
};

}  // namespace qiro::app
