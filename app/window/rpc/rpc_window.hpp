// RpcWindow: the headless window backend. It serves page-callable operations as JSON-RPC
// 2.0 over a pair of file descriptors (one JSON object per line), turns evaluated scripts
// into "evaluate_js" notifications, the file dialogs into requests to the client, and the
// client's "loaded"/"closed" notifications into the window's events.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "window/jsonrpc.hpp"
#include "window/window_events.hpp"

namespace qiro::app {

class RpcWindow : public EventedWindow {
 public:

  // How long a client may take nothing of its output before it counts as stalled: from then
  // on notifications to it are dropped until it reads again, and it is then told how many.
  static constexpr std::chrono::milliseconds DEFAULT_STALL_AFTER{5000};

  // Reads requests from input_fd and writes every message to output_fd. Neither is closed.
  // A window without a view: the options (title, size) are not used.
  RpcWindow(WindowOptions options, MethodHandler handler, int input_fd, int output_fd,
            std::chrono::milliseconds stall_after = DEFAULT_STALL_AFTER);
  ~RpcWindow() override;

  void evaluate_js(const std::string& script) override;

  // Serves input until it ends, then closes the window (closed event, pending dialogs
  // cancelled) and returns 0.
  int run(bool debug) override;

  // Waits until no request is being served any more, at most `limit`; true when idle.
  bool wait_idle(std::chrono::milliseconds limit);

  // Longest accepted input line; a longer one is answered as a parse error and skipped.
  static constexpr std::size_t MAX_LINE_BYTES = jsonrpc::MAX_REQUEST_BYTES;

  struct State;  // defined in core.hpp

 protected:
  std::optional<std::vector<std::string>> create_file_dialog_impl(
      const std::vector<std::string>& file_types, const std::string& title) override;
  std::optional<SaveTarget> save_file_dialog_impl(const std::string& default_name,
                                                  const std::vector<std::string>& file_types,
                                                  const std::string& title) override;

 private:
  std::shared_ptr<State> _state;
};

}  // namespace qiro::app
