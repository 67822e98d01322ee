// WindowEvents: the loaded and closed events of a window backend, with the closed mark and the
// open-window list they imply. Backends keep one and forward the Window calls to it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "window/window.hpp"

namespace qiro::app {

class WindowEvents {
 public:
  void add_closed_handler(std::function<void()> handler);
  void add_loaded_handler(std::function<void()> handler);

  // Runs the loaded handlers on the calling thread; a handler's exception is logged.
  void fire_loaded();
  // Marks the window closed and runs the closed handlers, once; false when already closed.
  bool fire_closed();

  bool closed() const;
  // The open windows as the bridge's liveness rules read them: `self` until closed.
  std::vector<const Window*> open_windows(const Window* self) const;

 private:
  mutable std::mutex _mutex;  // guards every member below
  std::vector<std::function<void()>> _closed_handlers;
  std::vector<std::function<void()>> _loaded_handlers;
  bool _closed = false;
};

// A window backend whose events live in a WindowEvents it shares with its own threads.
class EventedWindow : public Window {
 public:
  void add_closed_handler(std::function<void()> handler) override;
  void add_loaded_handler(std::function<void()> handler) override;
  std::optional<bool> closed_mark() const override;
  std::optional<std::vector<const Window*>> open_windows() const override;

 protected:
  EventedWindow() : _events(std::make_shared<WindowEvents>()) {}
  const std::shared_ptr<WindowEvents>& events() const { return _events; }

 private:
  std::shared_ptr<WindowEvents> _events;
};

}  // namespace qiro::app
