// CallPool: a bounded set of worker threads on which a window backend runs page calls, so
// that several calls run at once while a page (or client) in a loop cannot start thousands
// of threads. Tasks beyond the workers wait in a bounded queue; a full queue is refused and
// the caller answers "busy".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qiro::app {

class CallPool {
 public:
  // Up to `workers` threads (started as calls arrive), and at most `max_queued` tasks
  // waiting for one of them.
  CallPool(std::size_t workers, std::size_t max_queued);
  // Stops taking tasks, lets the queued and running ones finish and joins the workers.
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // Queues a task; false when the queue is full or the pool is shutting down.
  bool try_submit(std::function<void()> task);

  // Waits until no task is queued or running, at most `limit`; true when idle.
  bool wait_idle(std::chrono::milliseconds limit);

  // Default sizes for page calls: enough for every long-running operation the page may
  // start at once (a connect, a scan, a flash start, log fetches), with room to queue.
  static constexpr std::size_t DEFAULT_WORKERS = 16;
  static constexpr std::size_t DEFAULT_MAX_QUEUED = 256;

 private:
  void work();

  const std::size_t _max_workers;
  const std::size_t _max_queued;
  std::mutex _mutex;  // guards every member below
  std::condition_variable _task_ready;
  std::condition_variable _idle;
  std::deque<std::function<void()>> _queue;
  std::vector<std::thread> _threads;
  std::size_t _waiting_workers = 0;  // workers in (or woken from, not yet out of) their wait
  std::size_t _running = 0;
  bool _stopping = false;
};

}  // namespace qiro::app
