// The browser window's HTTP server's second stage: the workers that serve requests whose head
// has arrived. Requests without the page's credentials take at most some of the workers and
// wait in a bounded queue, so the page's own requests always find a worker.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "window/browser/raw_connection.hpp"

namespace qiro::app {

class RequestWorkers {
 public:
  // Serves one request on a connection, from the bytes already read; the workers close it.
  using Serve = std::function<void(socket_t sock, std::string buffered)>;

  // `workers` (at least one) serve requests; untrusted ones take at most `untrusted_workers`
  // of them at once (at most workers - 1) and at most `max_waiting_untrusted` wait.
  RequestWorkers(std::size_t workers, std::size_t untrusted_workers,
                 std::size_t max_waiting_untrusted, OpenConnections& open, Serve serve);

  void start();
  // Joins the workers (each finishes the request it serves) and closes the waiting ones.
  void stop();
  // Queues a request for a worker; an untrusted one beyond the queue's bound is answered 503.
  void submit(socket_t sock, std::string buffered, bool trusted);

 private:
  struct Job {
    socket_t sock;
    std::string buffered;
    bool trusted = false;
  };

  void work();

  const std::size_t _workers;
  const std::size_t _untrusted_workers;
  const std::size_t _max_waiting_untrusted;
  OpenConnections& _open;
  const Serve _serve;

  std::mutex _mutex;  // guards the job queues, _running_untrusted and _stop
  std::condition_variable _changed;
  std::deque<Job> _trusted_jobs;
  std::deque<Job> _untrusted_jobs;
  std::size_t _running_untrusted = 0;
  bool _stop = false;
  std::vector<std::thread> _pool;
};

}  // namespace qiro::app
