// Window: the window facility as the bridge and the entry point see it. A backend (the
// WebKitGTK window, the page in the user's browser on loopback, or the headless JSON-RPC
// transport) implements it; nothing here knows which one runs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

// Where the save dialog sends the text the page made: a file the user chose, or, for a page
// shown by the user's own web browser, the browser's download of it.
struct SaveTarget {
  std::optional<std::string> path;  // nothing: the page offers the content as a download

  bool operator==(const SaveTarget&) const = default;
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

  // Shows an open-file dialog with the given file-type filters ("GBL Firmware (*.gbl)") and,
  // when not empty, the given title (the page's translation). Returns the chosen paths, or
  // nothing when the user cancelled. Throws on failure.
  std::optional<std::vector<std::string>> create_file_dialog(
      const std::vector<std::string>& file_types, const std::string& title = {}) {
    return create_file_dialog_impl(file_types, title);
  }

  // Shows a save-file dialog that proposes `default_name`, with the given file-type filters
  // and, when not empty, the given title (the page's translation). Returns where to save,
  // or nothing when the user cancelled. Throws on failure. A path it returns is one the page
  // may have written (may_write_local_file) for the rest of the run.
  std::optional<SaveTarget> save_file_dialog(const std::string& default_name,
                                             const std::vector<std::string>& file_types,
                                             const std::string& title = {});

  // Whether the page may have a file written at this path: only a path this window's save
  // dialog returned in this run, whatever window it is, so that neither a page from the
  // network nor a script can have any other file of the user's replaced.
  bool may_write_local_file(const std::string& path) const;

  // Whether the page may have a local file read by this path (a firmware image to flash).
  // A window whose page is as trusted as the user (its own file dialog, a headless caller)
  // allows every path; one whose page arrives over the network allows only files it received.
  virtual bool may_read_local_file(const std::string& path) const {
    (void)path;
    return true;
  }

  // Runs a task on the window's GUI thread, later, from any thread: what touches the
  // window's view must go through it. A window without a GUI thread runs it at once.
  void dispatch(std::function<void()> task) { dispatch_impl(std::move(task)); }

  // Removes what the window keeps on disk for this run (private temporary folders). The
  // process calls it before it leaves without destroying the window (calls still running);
  // destroying the window does the same.
  virtual void remove_private_files() {}

  // Runs the GUI loop on the calling thread until the window has closed; debug turns on
  // the backend's debug mode. Returns the process exit status.
  virtual int run(bool debug) = 0;

 protected:
  virtual void dispatch_impl(std::function<void()> task) { task(); }
  // The backend's dialogs behind create_file_dialog and save_file_dialog.
  virtual std::optional<std::vector<std::string>> create_file_dialog_impl(
      const std::vector<std::string>& file_types, const std::string& title) = 0;
  virtual std::optional<SaveTarget> save_file_dialog_impl(
      const std::string& default_name, const std::vector<std::string>& file_types,
      const std::string& title) = 0;

 private:
  mutable std::mutex _saved_mutex;    // guards _save_paths
  std::set<std::string> _save_paths;  // every path the save dialog returned
};

}  // namespace qiro::app
