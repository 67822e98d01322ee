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
    lock.unlock();
    step();
    return CancelStep(*this, id);
  }
  _steps.emplace(id, std::move(step));
  return CancelStep(*this, id);
}

Interruption::CancelStep::~CancelStep() {
  std::lock_guard lock(_owner->_mutex);
  _owner->_steps.erase(_id);
}

void Interruption::interrupt() {
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard lock(_mutex);
    if (_requested) {
      // The user insists: nothing more is waited for.
      std::fflush(nullptr);
      std::_Exit(EXIT_INTERRUPTED);
    }
    _requested = true;
    for (auto& [id, step] : _steps) steps.push_back(step);
  }
  _changed.notify_all();
  for (const auto& step : steps) step();
}

}  // namespace qiro::cli
