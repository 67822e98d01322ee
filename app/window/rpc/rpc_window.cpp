/*
 * Ties the window's lifetime to its shared state: construction fills it and starts the writer
 * thread, scripts become lines queued for that thread, and destruction finishes calls before
 * output.
 */
#include "window/rpc/rpc_window.hpp"

#include "window/rpc/core.hpp"

namespace qiro::app {
namespace {

// How long a closing window lets the writer finish what is queued.
constexpr std::chrono::milliseconds WRITER_GRACE{300};

}  // namespace

void RpcWindow::State::drain_calls() {
  // Dialogs end first: a worker still waiting in one would keep the pool's reset from joining it.
  end_dialogs();
  pool.reset();
}

RpcWindow::RpcWindow(WindowOptions, MethodHandler handler, int input_fd, int output_fd,
                     std::chrono::milliseconds stall_after)
    : _state(std::make_shared<State>()) {
  _state->stall_after = stall_after;
  _state->events = events();
  _state->handler = std::move(handler);
  _state->input_fd = input_fd;
  _state->output_fd = output_fd;
  // Started last, since the writer thread reads output_fd without a lock.
  State::start_writer(_state);
}

RpcWindow::~RpcWindow() {
  _state->drain_calls();
  _state->stop_writer(WRITER_GRACE);
}

void RpcWindow::evaluate_js(const std::string& script) {
  std::string line = jsonrpc::notification_text("evaluate_js", "script", script) + "\n";
  // A script dropped for a stalled client still yields true, so nothing is thrown.
  if (!_state->write_text(std::move(line), /*droppable=*/true)) {
    throw WebViewError("The client is gone");
  }
}

bool RpcWindow::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(_state->mutex);
  return _state->changed.wait_for(lock, limit, [&] { return _state->in_flight == 0; });
}

}  // namespace qiro::app
