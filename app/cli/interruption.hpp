// Interruption: Ctrl+C as the commands see it. The first press marks the run interrupted,
// wakes every wait and runs the cancel steps the command registered (stop a transfer, end
// a stream), so the command winds down and exits 130; a second press ends the program at
// once with 130.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace qiro::cli {

class Interruption {
 public:
  // The process's one instance; start() makes Ctrl+C reach it.
  static Interruption& instance();

  // Takes Ctrl+C over from the default (which ends the process). Call before any thread.
  void start();

  bool requested() const;
  // Waits until Ctrl+C or `limit` has passed; true when interrupted.
  bool wait_for(std::chrono::milliseconds limit);

  // Runs `step` on the first Ctrl+C (at once, when it came already) until the returned
  // guard is destroyed. The step runs on the platform's thread; it must not block for long.
  class CancelStep {
   public:
    CancelStep(Interruption& owner, std::uint64_t id) : _owner(&owner), _id(id) {}
    ~CancelStep();
    CancelStep(CancelStep&& other) noexcept
        : _owner(std::exchange(other._owner, nullptr)), _id(other._id) {}
    CancelStep(const CancelStep&) = delete;
    CancelStep& operator=(const CancelStep&) = delete;
    CancelStep& operator=(CancelStep&&) = delete;

   private:
    Interruption* _owner;  // nothing once moved from
    std::uint64_t _id;
  };
  CancelStep on_cancel(std::function<void()> step);
  // Runs `step` if the process ends at once (end_now) while the guard lives: removing what
  // must not outlive the run (a private settings copy).
  CancelStep before_abrupt_end(std::function<void()> step);

  // What a Ctrl+C does.
  void interrupt();

  // Ends the process at once with 130, after the steps of before_abrupt_end: the cancel step
  // of work that changes nothing (a scan) or cannot be wound down from here (the headless
  // mode's clients).
  [[noreturn]] void end_now();

 private:
  Interruption() = default;

  mutable std::mutex _mutex;  // guards every member below; never held while a step runs
  std::condition_variable _changed;
  bool _requested = false;
  std::map<std::uint64_t, std::function<void()>> _steps;
  std::map<std::uint64_t, std::function<void()>> _last_steps;
  std::uint64_t _next_id = 0;
};

}  // namespace qiro::cli
