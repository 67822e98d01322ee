// DesktopWindow: the desktop window backend, a GTK 3 window holding a WebKitGTK web view that
// shows the page and gives it the script bridge `window.qiroBridge` (one promise-returning
// method per operation). It is the only code that includes GTK or WebKit.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "window/page_call.hpp"
#include "window/window_events.hpp"

namespace qiro::app {

struct DesktopWindowSettings {
  std::vector<std::string> operations;  // the names the script bridge offers
  bool debug = false;                   // developer extras (the web inspector)
  bool automation = false;              // let a WebDriver session drive this window
  std::string app_version;              // reported to an automation session
};

class DesktopWindow : public EventedWindow {
 public:
  // Opens GTK and builds the window; nothing when no window can be made (no display).
  // Must be called on the thread that will run the GUI loop.
  static std::shared_ptr<DesktopWindow> create(const WindowOptions& options, MethodHandler handler,
                                               DesktopWindowSettings settings);
  ~DesktopWindow() override;

  void evaluate_js(const std::string& script) override;
  void evaluate_js_reporting(const std::string& script, const EvaluationDone& on_done) override;
  std::optional<bool> closed_mark() const override;
  std::optional<bool> destroyed_mark() const override;
  std::optional<std::vector<const Window*>> open_windows() const override;

  // Loads the page and runs the GTK main loop until the window is destroyed.
  int run(bool debug) override;

  // Waits until no page call is running any more, at most `limit`; true when idle.
  bool wait_idle(std::chrono::milliseconds limit);

  struct Core;  // what GTK callbacks and workers share (gtk/core.hpp)

 protected:
  // Onto the GTK loop (g_idle_add_full).
  void dispatch_impl(std::function<void()> task) override;
  std::optional<std::vector<std::string>> create_file_dialog_impl(
      const std::vector<std::string>& file_types, const std::string& title) override;
  std::optional<SaveTarget> save_file_dialog_impl(const std::string& default_name,
                                                  const std::vector<std::string>& file_types,
                                                  const std::string& title) override;

 private:
  explicit DesktopWindow(std::shared_ptr<Core> core);
  std::shared_ptr<Core> _core;
};

}  // namespace qiro::app
