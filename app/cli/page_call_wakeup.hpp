// PageCallWakeup: wakes a command that waits on long work whenever the bridge calls the page
// function that reports it (onBatchProgress, onRestartComplete), so that the command looks at
// the work as soon as something changed instead of on its next poll.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "cli/cli_window.hpp"

namespace qiro::cli {

class PageCallWakeup {
 public:
  // Becomes the window's listener until destroyed.
  PageCallWakeup(CliWindow& window, std::string function)
      : _window(window), _state(std::make_shared<State>()) {
    // The window may still run a listener it took just before this one is replaced, so the
    // listener holds the state it touches rather than this object.
    _window.listen(
        [state = _state, function = std::move(function)](const qiro::app::PageCall& call) {
          if (call.function == function) state->wake();
        });
  }
  ~PageCallWakeup() { _window.listen(nullptr); }
  PageCallWakeup(const PageCallWakeup&) = delete;
  PageCallWakeup& operator=(const PageCallWakeup&) = delete;

  // What ends the current or next wait early, from any thread (Ctrl+C); it stays safe to
  // call after this object is gone.
  std::function<void()> waker() const {
    return [state = _state] { state->wake(); };
  }

  // Waits until the function was called since the last wait, or `limit` passed.
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(_state->lock);
    _state->changed.wait_for(lock, limit, [this] { return _state->pending; });
    _state->pending = false;
  }

 private:
  struct State {
    std::mutex lock;  // guards pending
    std::condition_variable changed;
    bool pending = false;
    void wake() {
      {
        std::lock_guard guard(lock);
        pending = true;
      }
      changed.notify_all();
    }
  };
  CliWindow& _window;
  std::shared_ptr<State> _state;
};

}  // namespace qiro::cli
