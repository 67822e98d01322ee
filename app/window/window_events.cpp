/*
 * Keeps the handler lists and the closed mark behind one mutex, and lets EventedWindow answer the
 * Window calls from them. Firing copies the list under the lock and runs the copy after releasing
 * it, so a handler may itself add handlers or ask closed() without deadlock. Loaded can fire
 * repeatedly, closed takes effect once.
 */
#include "window/window_events.hpp"

#include <exception>

#include "log.hpp"

namespace qiro::app {
namespace {

// Runs handlers in the order they were added; one that throws a std::exception does not keep the
// later ones from running.
void run_handlers(const std::vector<std::function<void()>>& handlers, const char* event) {
  for (const auto& h : handlers) {
    try {
      h();
    } catch (const std::exception& e) {
      module_logger("window")->warn("A {} handler failed: {}", event, e.what());
    }
  }
}

}  // namespace

void WindowEvents::add_closed_handler(std::function<void()> handler) {
  std::lock_guard lock(_mutex);
  _closed_handlers.push_back(std::move(handler));
}

void WindowEvents::add_loaded_handler(std::function<void()> handler) {
  std::lock_guard lock(_mutex);
  _loaded_handlers.push_back(std::move(handler));
}

void WindowEvents::fire_loaded() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(_mutex);
    handlers = _loaded_handlers;
  }
  run_handlers(handlers, "loaded");
}

bool WindowEvents::fire_closed() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(_mutex);
    if (_closed) return false;
    // Set before the handlers run, so they already see closed() as true, and a concurrent second
    // call returns false without waiting for them.
    _closed = true;
    handlers = _closed_handlers;
  }
  run_handlers(handlers, "closed");
  return true;
}

bool WindowEvents::closed() const {
  std::lock_guard lock(_mutex);
  return _closed;
}

std::vector<const Window*> WindowEvents::open_windows(const Window* self) const {
  std::lock_guard lock(_mutex);
  if (_closed) return {};
  return {self};
}

void EventedWindow::add_closed_handler(std::function<void()> handler) {
  _events->add_closed_handler(std::move(handler));
}

void EventedWindow::add_loaded_handler(std::function<void()> handler) {
  _events->add_loaded_handler(std::move(handler));
}

std::optional<bool> EventedWindow::closed_mark() const {
  return _events->closed();
}

// After closing this is an empty list, not nullopt, which would mean that the list cannot be
// consulted.
std::optional<std::vector<const Window*>> EventedWindow::open_windows() const {
  return _events->open_windows(this);
}

}  // namespace qiro::app
