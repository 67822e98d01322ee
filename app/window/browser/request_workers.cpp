/*
 * Runs complete requests on a fixed set of threads fed from two queues, one for trusted jobs and
 * one for the rest. submit() queues a socket with the bytes already read, and a worker serves it
 * outside the lock and then closes it. _mutex guards the queues, the stop flag and the count of
 * untrusted jobs running.
 */
#include "window/browser/request_workers.hpp"

#include <algorithm>

namespace qiro::app {

RequestWorkers::RequestWorkers(std::size_t workers, std::size_t untrusted_workers,
                               std::size_t max_waiting_untrusted, OpenConnections& open,
                               Serve serve)
    : _workers(std::max<std::size_t>(workers, 1)),
      _untrusted_workers(std::min(untrusted_workers, _workers - 1)),
      _max_waiting_untrusted(max_waiting_untrusted),
      _open(open),
      _serve(std::move(serve)) {}

void RequestWorkers::start() {
  _stop = false;
  for (std::size_t i = 0; i < _workers; ++i) _pool.emplace_back([this] { work(); });
}

void RequestWorkers::stop() {
  {
    std::lock_guard lock(_mutex);
    _stop = true;
  }
  _changed.notify_all();
  // Joining waits for requests being served. Only then are the queued sockets closed, unanswered,
  // with no worker left to take them.
  for (auto& t : _pool) t.join();
  _pool.clear();
  for (auto* queue : {&_trusted_jobs, &_untrusted_jobs}) {
    for (auto& job : *queue) _open.close(job.sock);
    queue->clear();
  }
}

void RequestWorkers::submit(socket_t sock, std::string buffered, bool trusted) {
  {
    std::lock_guard lock(_mutex);
    if (trusted) {
      _trusted_jobs.push_back({sock, std::move(buffered), true});
    } else if (_untrusted_jobs.size() < _max_waiting_untrusted) {
      _untrusted_jobs.push_back({sock, std::move(buffered), false});
    } else {
      send_plain_answer(sock, 503, "Service Unavailable");
      _open.close(sock);
      return;
    }
  }
  _changed.notify_one();
}

void RequestWorkers::work() {
  std::unique_lock lock(_mutex);
  for (;;) {
    _changed.wait(lock, [&] {
      // An untrusted job at its limit does not wake a worker, so the else branch below always
      // finds one it may run.
      return _stop || !_trusted_jobs.empty() ||
             (!_untrusted_jobs.empty() && _running_untrusted < _untrusted_workers);
    });
    if (_stop) return;
    Job job;
    if (!_trusted_jobs.empty()) {
      job = std::move(_trusted_jobs.front());
      _trusted_jobs.pop_front();
    } else {
      job = std::move(_untrusted_jobs.front());
      _untrusted_jobs.pop_front();
      ++_running_untrusted;
    }
    lock.unlock();
    _serve(job.sock, std::move(job.buffered));
    _open.close(job.sock);
    lock.lock();
    if (!job.trusted) {
      --_running_untrusted;
      // The freed place may let a waiting untrusted job start.
      _changed.notify_all();
    }
  }
}

}  // namespace qiro::app
