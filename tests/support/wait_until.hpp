// Waiting on an event that a test can observe but is not told about: the condition is polled
// until it holds or a generous time limit has passed, so the wait ends as soon as the event
// has happened and only a fault makes it take the whole limit.
#pragma once

#include <chrono>
#include <thread>

namespace qiro::test {

// Whether `condition()` held within `limit`.
template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace qiro::test
