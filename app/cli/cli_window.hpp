// CliWindow: the window the bridge sees when `qiro` runs it. It has no view: each script the
// bridge would evaluate in the page is read back into its page calls (log lines, firmware
// progress, batch progress, restart results), which go to the command that listens. File
// dialogs are refused, since a command names its files on the command line.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "window/page_calls.hpp"
#include "window/window_events.hpp"

namespace qiro::cli {

class CliWindow : public qiro::app::EventedWindow {
 public:
  using PageCallListener = std::function<void(const qiro::app::PageCall&)>;

  // Hands every page call to `listener` (nothing: they are dropped), on the thread that
  // evaluated the script; a later call replaces the listener.
  void listen(PageCallListener listener);

  void evaluate_js(const std::string& script) override;

  // Marks the window closed, so that the bridge sends nothing more to it.
  void close();

  // There is no loop to run: a command runs on its own thread. Closes the window.
  int run(bool debug) override;

 protected:
  std::optional<std::vector<std::string>> create_file_dialog_impl(
      const std::vector<std::string>& file_types, const std::string& title) override;
  std::optional<qiro::app::SaveTarget> save_file_dialog_impl(
      const std::string& default_name, const std::vector<std::string>& file_types,
      const std::string& title) override;

 private:
  std::mutex _mutex;  // guards _listener
  PageCallListener _listener;
};

}  // namespace qiro::cli
