// The headless window's input: lines read from the client, each a request, a response to
// one of ours or a notification of the page's lifecycle.
#include <cerrno>
#include <cstring>

#include "window/rpc/core.hpp"

namespace qiro::app {
namespace {

using jsonrpc::error_message;
using jsonrpc::PARSE_ERROR;
using jsonrpc::SERVER_BUSY;
using rpc::Json;
using rpc::logger;

}  // namespace

void RpcWindow::State::handle_line(std::string_view line) {
  if (debug) logger()->debug("<- {}", line);
  jsonrpc::Incoming in = jsonrpc::read_message(line);
  switch (in.kind) {
    case jsonrpc::Incoming::Kind::invalid:
      if (!in.reply.is_null()) write(in.reply);
      return;
    case jsonrpc::Incoming::Kind::response:
      deliver_response(in.id, in.message);
      return;
    case jsonrpc::Incoming::Kind::notification:
      if (in.method == "loaded") {
        events->fire_loaded();
      } else if (in.method == "closed") {
        events->fire_closed();
      } else {
        logger()->warn("Ignoring the notification {}", in.method);
      }
      return;
    case jsonrpc::Incoming::Kind::request:
      start_request(in.id, in.method, std::move(in.params));
      return;
  }
}

void RpcWindow::State::start_request(Json id, std::string method, Json params) {
  {
    std::lock_guard lock(mutex);
    ++in_flight;
  }
  const bool queued =
      pool->try_submit([this, id, method = std::move(method), params = std::move(params)] {
        write(serve(id, method, params));
        finish_request();
      });
  if (!queued) {
    write(error_message(id, SERVER_BUSY, "Busy: too many calls are waiting, try again"));
    finish_request();
  }
}

Json RpcWindow::State::serve(const Json& id, const std::string& method, const Json& params) {
  return jsonrpc::serve(handler, id, method, params);
}

void RpcWindow::State::finish_request() {
  {
    std::lock_guard lock(mutex);
    --in_flight;
  }
  changed.notify_all();
}

void RpcWindow::State::end_input() {
  end_dialogs();
  events->fire_closed();
}

int RpcWindow::run(bool debug) {
  _state->debug = debug;
  std::string buffer;
  bool discarding = false;  // inside an over-long line, skipping to its end
  char chunk[64 * 1024];
  for (;;) {
    const std::ptrdiff_t n = read_stream(_state->input_fd, chunk, sizeof chunk);
    if (n < 0) {
      logger()->warn("Reading requests failed: {}", std::strerror(errno));
      break;
    }
    if (n == 0) break;
    std::string_view data(chunk, static_cast<std::size_t>(n));
    while (!data.empty()) {
      auto newline = data.find('\n');
      auto piece = data.substr(0, newline);
      if (!discarding) buffer.append(piece);
      if (newline == std::string_view::npos) {
        data = {};
      } else {
        data.remove_prefix(newline + 1);
        if (!discarding) {
          if (!buffer.empty() && buffer.back() == '\r') buffer.pop_back();
          if (!buffer.empty()) _state->handle_line(buffer);
        }
        buffer.clear();
        discarding = false;
      }
      if (buffer.size() > MAX_LINE_BYTES) {
        _state->write(error_message(nullptr, PARSE_ERROR, "Parse error: line too long"));
        buffer.clear();
        discarding = true;
      }
    }
  }
  if (!discarding && !buffer.empty()) _state->handle_line(buffer);
  _state->end_input();
  return 0;
}

}  // namespace qiro::app
