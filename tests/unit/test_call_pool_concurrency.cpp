// The page-call pool: calls run side by side up to the worker count, a burst beyond the
// queue is refused instead of growing threads without end, and shutdown finishes the work.
#include "window/call_pool.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

namespace qiro::app {
namespace {

using namespace std::chrono_literals;

// std::latch's counting down on a mutex and a condition variable. libstdc++ 12 builds
// std::latch on std::atomic::wait, which on Windows (no futex) falls back to a shared pool of
// waiters; with it the test hung now and then under wine.
class Latch {
 public:
  explicit Latch(int count) : _count(count) {}
  void count_down() {
    std::lock_guard lock(_mutex);
    if (--_count == 0) _zero.notify_all();
  }
  void wait() {
    std::unique_lock lock(_mutex);
    _zero.wait(lock, [this] { return _count == 0; });
  }
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(_mutex);
    return _zero.wait_for(lock, limit, [this] { return _count == 0; });
  }

 private:
  std::mutex _mutex;  // guards _count
  std::condition_variable _zero;
  int _count;
};

TEST(CallPool, RunsCallsSideBySideUpToTheWorkerCount) {
  CallPool pool(3, 10);
  Latch all_started(3);
  std::promise<void> release;
  auto released = release.get_future().share();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.try_submit([&, released] {
      all_started.count_down();
      released.wait();
    }));
  }
  // Three blocking calls are all running at once: none waits for another.
  all_started.wait();
  EXPECT_FALSE(pool.wait_idle(20ms));
  release.set_value();
  EXPECT_TRUE(pool.wait_idle(5s));
}

// A burst that finds one idle worker: the first call (a scan, a connect) takes it, and the
// short calls behind it each get a worker of their own instead of waiting for it to end.
TEST(CallPool, ABurstStartsAWorkerForEachCallThatFindsNoIdleOne) {
  CallPool pool(4, 10);
  ASSERT_TRUE(pool.try_submit([] {}));
  ASSERT_TRUE(pool.wait_idle(5s));  // one worker, idle

  Latch short_calls_done(3);
  ASSERT_TRUE(pool.try_submit([&] { short_calls_done.wait_for(10s); }));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.try_submit([&] { short_calls_done.count_down(); }));
  }
  // The long call ends only when the short ones have run, or after 10 s.
  EXPECT_TRUE(short_calls_done.wait_for(5s));
  EXPECT_TRUE(pool.wait_idle(15s));
}

TEST(CallPool, RefusesABurstBeyondItsQueueAndServesOnAfterwards) {
  CallPool pool(2, 3);
  std::promise<void> release;
  auto released = release.get_future().share();
  Latch busy(2);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.try_submit([&, released] {
      busy.count_down();
      released.wait();
    }));
  }
  busy.wait();
  std::atomic<int> ran{0};
  int accepted = 0;
  for (int i = 0; i < 100; ++i) accepted += pool.try_submit([&] { ++ran; }) ? 1 : 0;
  EXPECT_EQ(accepted, 3);
  release.set_value();
  ASSERT_TRUE(pool.wait_idle(5s));
  EXPECT_EQ(ran.load(), 3);
  EXPECT_TRUE(pool.try_submit([&] { ++ran; }));
  ASSERT_TRUE(pool.wait_idle(5s));
  EXPECT_EQ(ran.load(), 4);
}

TEST(CallPool, ATaskThatThrowsDoesNotCostAWorker) {
  CallPool pool(1, 4);
  ASSERT_TRUE(pool.try_submit([] { throw std::runtime_error("boom"); }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.try_submit([&] { ran = true; }));
  ASSERT_TRUE(pool.wait_idle(5s));
  EXPECT_TRUE(ran.load());
}

TEST(CallPool, DestructionFinishesQueuedCalls) {
  std::atomic<int> ran{0};
  {
    CallPool pool(1, 8);
    for (int i = 0; i < 5; ++i)
      ASSERT_TRUE(pool.try_submit([&] {
        std::this_thread::sleep_for(1ms);
        ++ran;
      }));
  }
  EXPECT_EQ(ran.load(), 5);
}

}  // namespace
}  // namespace qiro::app
