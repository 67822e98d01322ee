// PageCallWakeup: wakes a command that waits on long work whenever the bridge calls the page
// function that reports it (onBatchProgress, onRestartComplete), so that the command looks at
// the work as soon as something changed instead of on its next poll.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "cli/cli_window.hpp"

namespace qiro::cli {

class PageCallWakeup {
 public:
  // Becomes the window's listener until destroyed.
  PageCallWakeup(CliWindow& window, std::string function) : _window(window) {
    _window.listen([this, function = std::move(function)](const qiro::app::PageCall& call) {
      if (call.function == function) wake();
    });
  }
  ~PageCallWakeup() { _window.listen(nullptr); }
  PageCallWakeup(const PageCallWakeup&) = delete;
  PageCallWakeup& operator=(const PageCallWakeup&) = delete;

  // Ends the current or next wait early (Ctrl+C, from any thread).
  void wake() {
    {
      std::lock_guard lock(_lock);
      _pending = true;
    }
    _changed.notify_all();
  }

  // Waits until the function was called since the last wait, or `limit` passed.
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(_lock);
    _changed.wait_for(lock, limit, [this] { return _pending; });
    _pending = false;
  }

 private:
  CliWindow& _window;
  std::mutex _lock;  // guards _pending
  std::condition_variable _changed;
  bool _pending = false;
};

}  // namespace qiro::cli
