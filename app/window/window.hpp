// Window: the window facility as the bridge and the entry point see it. A backend (the
// WebKitGTK window, or the headless JSON-RPC transport) implements it; nothing here knows
// which one runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qiro::app {

// A script the page raised, or a failure of the web-view while evaluating one.
class WebViewError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a window is created with.
struct WindowOptions {
  std::string title = "QIRO Config";
  std::string url;  // the page to load
  int width = 1240;
  int height = 840;
  int min_width = 960;
  int min_height = 620;
  std::string background_color = "#1a1d24";
};

class Window {
 public:
  virtual ~Window() = default;

  // Asks for script text to be evaluated in the page; the result is not awaited.
  // Throws WebViewError when the page or the web-view reports a failure.
  virtual void evaluate_js(const std::string& script) = 0;

  // As evaluate_js, and tells `on_done` how it went: nothing on success, else the failure's
  // text (a window already gone included), also when the backend evaluates asynchronously
  // and learns the outcome after this call has returned. Never throws.
  using EvaluationDone = std::function<void(const std::optional<std::string>& error)>;
  virtual void evaluate_js_reporting(const std::string& script, const EvaluationDone& on_done) {
    try {
      evaluate_js(script);
    } catch (const WebViewError& e) {
      on_done(std::string(e.what()));
      return;
    }
    on_done(std::nullopt);
  }

  // Whether the window offers a closed event to subscribe to.
  virtual bool has_closed_event() const { return true; }
  // Adds a handler run when the window closes (on a thread of the backend's choosing).
  virtual void add_closed_handler(std::function<void()> handler) = 0;
  // Adds a handler run on each loaded event of the page.
  virtual void add_loaded_handler(std::function<void()> handler) = 0;

  // The handle's closed and destroyed marks, where the backend keeps them.
  virtual std::optional<bool> closed_mark() const { return std::nullopt; }
  virtual std::optional<bool> destroyed_mark() const { return std::nullopt; }

  // The facility's list of open windows, or nothing when it cannot be consulted.
  virtual std::optional<std::vector<const Window*>> open_windows() const { return std::nullopt; }

  // Shows an open-file dialog with the given file-type filters ("GBL Firmware (*.gbl)").
  // Returns the chosen paths, or nothing when the user cancelled. Throws on failure.
  virtual std::optional<std::vector<std::string>> create_file_dialog(
      const std::vector<std::string>& file_types) = 0;

  // Whether the page may have a local file read by this path (a firmware image to flash).
  // A window whose page is as trusted as the user (its own file dialog, a headless caller)
  // allows every path; one whose page arrives over the network allows only files it received.
  virtual bool may_read_local_file(const std::string& path) const {
    (void)path;
    return true;
  }

  // Runs the GUI loop on the calling thread until the window has closed; debug turns on
  // the backend's debug mode. Returns the process exit status.
  virtual int run(bool debug) = 0;
};

}  // namespace qiro::app
