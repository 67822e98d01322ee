/*
 * Keeps one flag and two maps of callbacks under a mutex. The first interrupt() sets the flag,
 * wakes waiters and runs the cancel steps; a later one goes to end_now(), which runs the other
 * map's steps and exits. Steps are copied out and run unlocked, so they may call back into this
 * object.
 */
#include "cli/interruption.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cli/exit_codes.hpp"
#include "platform/interrupt.hpp"

namespace qiro::cli {

Interruption& Interruption::instance() {
  // Never destroyed: the platform's thread may deliver a Ctrl+C while main is returning.
  static Interruption* const interruption = new Interruption;
  return *interruption;
}

void Interruption::start() {
  qiro::app::watch_interrupts([] { instance().interrupt(); });
}

bool Interruption::requested() const {
  std::lock_guard lock(_mutex);
  return _requested;
}

bool Interruption::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(_mutex);
  return _changed.wait_for(lock, limit, [this] { return _requested; });
}

Interruption::CancelStep Interruption::on_cancel(std::function<void()> step) {
  std::unique_lock lock(_mutex);
  const std::uint64_t id = _next_id++;
  if (_requested) {
    // The step runs on the caller's thread and is never stored; the guard's id then matches
    // nothing when erased.
    lock.unlock();
    step();
    return CancelStep(*this, id);
  }
  _steps.emplace(id, std::move(step));
  return CancelStep(*this, id);
}

Interruption::CancelStep Interruption::before_abrupt_end(std::function<void()> step) {
  std::lock_guard lock(_mutex);
  const std::uint64_t id = _next_id++;
  _last_steps.emplace(id, std::move(step));
  return CancelStep(*this, id);
}

Interruption::CancelStep::~CancelStep() {
  if (_owner == nullptr) return;
  std::lock_guard lock(_owner->_mutex);
  // Both maps draw ids from one counter, so an id is in at most one of them and the other erase
  // does nothing.
  _owner->_steps.erase(_id);
  _owner->_last_steps.erase(_id);
}

void Interruption::end_now() {
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard lock(_mutex);
    for (auto& [id, step] : _last_steps) steps.push_back(step);
  }
  for (const auto& step : steps) step();
  // _Exit runs no destructors and need not flush stdio, so buffered output is pushed out first.
  std::fflush(nullptr);
  std::_Exit(EXIT_INTERRUPTED);
}

void Interruption::interrupt() {
  std::vector<std::function<void()>> steps;
  bool again = false;
  {
    std::lock_guard lock(_mutex);
    again = _requested;
    _requested = true;
    for (auto& [id, step] : _steps) steps.push_back(step);
  }
  // The user insists: nothing more is waited for.
  if (again) end_now();
  _changed.notify_all();
  for (const auto& step : steps) step();
}

}  // namespace qiro::cli
