/*
 * Turns the scripts sent to a page into calls on a listener, and answers the rest of the window
 * interface without a view. Running the window only fires the closed event and returns, and both
 * file dialogs throw, so the caller gets an error and not a cancelled dialog.
 */
#include "cli/cli_window.hpp"

#include <stdexcept>

#include "log.hpp"

namespace qiro::cli {

namespace {

constexpr const char* NO_DIALOG =
    "the command line shows no file dialog; name the file on the command line";

}  // namespace

void CliWindow::listen(PageCallListener listener) {
  std::lock_guard lock(_mutex);
  _listener = std::move(listener);
}

void CliWindow::evaluate_js(const std::string& script) {
  const auto calls = qiro::app::page_calls_from_script(script);
  if (!calls) {
    // Only page calls reach a page from the bridge; anything else has no meaning here.
    qiro::app::module_logger("cli")->debug("Script without page calls ignored: {}", script);
    return;
  }
  PageCallListener listener;
  {
    // The listener is copied and the lock released before it is called, so it may call listen()
    // itself without deadlocking.
    std::lock_guard lock(_mutex);
    listener = _listener;
  }
  if (!listener) return;
  for (const auto& call : *calls) listener(call);
}

void CliWindow::close() {
  events()->fire_closed();
}

int CliWindow::run(bool) {
  close();
  return 0;
}

std::optional<std::vector<std::string>> CliWindow::create_file_dialog_impl(
    const std::vector<std::string>&, const std::string&) {
  throw std::runtime_error(NO_DIALOG);
}

std::optional<qiro::app::SaveTarget> CliWindow::save_file_dialog_impl(
    const std::string&, const std::vector<std::string>&, const std::string&) {
  throw std::runtime_error(NO_DIALOG);
}

}  // namespace qiro::cli
