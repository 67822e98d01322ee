#include "window/call_pool.hpp"

#include <exception>
#include <utility>

#include "log.hpp"

namespace qiro::app {

CallPool::CallPool(std::size_t workers, std::size_t max_queued)
    : _max_workers(workers == 0 ? 1 : workers), _max_queued(max_queued) {}

CallPool::~CallPool() {
  {
    std::lock_guard lock(_mutex);
    _stopping = true;
  }
  _task_ready.notify_all();
  // Joined without the mutex, which workers need to finish; a task must not destroy its own pool,
  // since a thread cannot join itself.
  for (auto& t : _threads) t.join();
}

bool CallPool::try_submit(std::function<void()> task) {
  std::lock_guard lock(_mutex);
  if (_stopping || _queue.size() >= _max_queued + _waiting_workers) return false;
  _queue.push_back(std::move(task));
  // Each waiting worker takes one queued task (a woken one may not have taken its task yet);
  // a task beyond them gets a worker of its own, up to the limit, so that short calls do
  // not wait behind a long one while workers may still be started.
  if (_queue.size() > _waiting_workers && _threads.size() < _max_workers) {
    _threads.emplace_back([this] { work(); });
  } else {
    _task_ready.notify_one();
  }
  return true;
}

bool CallPool::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(_mutex);
  return _idle.wait_for(lock, limit, [this] { return _queue.empty() && _running == 0; });
}

void CallPool::work() {
  std::unique_lock lock(_mutex);
  for (;;) {
    ++_waiting_workers;
    _task_ready.wait(lock, [this] { return _stopping || !_queue.empty(); });
    --_waiting_workers;
    if (_queue.empty()) return;  // stopping, and nothing left to run
    auto task = std::move(_queue.front());
    _queue.pop_front();
    // Counted under the same lock as the pop, so wait_idle cannot miss a task in between.
    ++_running;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      // A task answers its own caller; an escape here is a bug in the task, not a reason to
      // lose the worker.
      module_logger("window")->warn("Page call failed outside its handler: {}", e.what());
    } catch (...) {
      module_logger("window")->warn("Page call failed outside its handler");
    }
    // Frees the task's captures outside the lock and before the pool can report idle.
    task = nullptr;
    lock.lock();
    --_running;
    if (_queue.empty() && _running == 0) _idle.notify_all();
  }
}

}  // namespace qiro::app
