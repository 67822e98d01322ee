#include "window/rpc_window.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "log.hpp"
#include "window/jsonrpc.hpp"
#include "window/window_events.hpp"

namespace qiro::app {
namespace {

using Json = nlohmann::ordered_json;

auto logger() {
  return module_logger("rpc_window");
}

using jsonrpc::error_message;
using jsonrpc::INTERNAL_ERROR;
using jsonrpc::PARSE_ERROR;

// One line of output.
std::string to_line(const Json& msg) {
  return jsonrpc::to_text(msg) + "\n";
}

}  // namespace

struct RpcWindow::State {
  WindowOptions options;
  MethodHandler handler;
  int input_fd;
  int output_fd;
  std::atomic<bool> debug{false};  // set by run(), read by every writer
  std::shared_ptr<WindowEvents> events;

  std::mutex write_mutex;  // serialises whole lines on output_fd

  // A file dialog waiting for the client's answer.
  struct DialogWait {
    bool done = false;
    Json response;
  };

  std::mutex mutex;                 // guards every member below
  std::condition_variable changed;  // signals in_flight, dialog answers and input end
  bool input_ended = false;
  std::uint64_t next_dialog = 1;
  std::map<std::string, std::shared_ptr<DialogWait>> dialogs;
  std::size_t in_flight = 0;

  // Writes one message; false when the output is gone.
  bool write(const Json& msg) {
    const std::string line = to_line(msg);
    if (debug) logger()->debug("-> {}", line.substr(0, line.size() - 1));
    std::lock_guard lock(write_mutex);
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(output_fd, line.data() + done, line.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        logger()->debug("Writing to the client failed: {}", std::strerror(errno));
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  void end_input() {
    {
      std::lock_guard lock(mutex);
      input_ended = true;
    }
    changed.notify_all();
    events->fire_closed();
  }

  // A response from the client to one of our requests (the file dialog).
  void deliver_response(const Json& id, const Json& msg) {
    std::shared_ptr<DialogWait> wait;
    {
      std::lock_guard lock(mutex);
      auto it = id.is_string() ? dialogs.find(id.get<std::string>()) : dialogs.end();
      if (it == dialogs.end()) {
        logger()->warn("Ignoring a response to an unknown request: {}", id.dump());
        return;
      }
      wait = it->second;
      dialogs.erase(it);
      wait->done = true;
      wait->response = msg;
    }
    changed.notify_all();
  }

  void start_request(std::shared_ptr<State> self, Json id, std::string method, Json params) {
    {
      std::lock_guard lock(mutex);
      ++in_flight;
    }
    try {
      std::thread([self, id, method = std::move(method), params = std::move(params)] {
        self->write(self->serve(id, method, params));
        self->finish_request();
      }).detach();
    } catch (const std::system_error& e) {
      write(error_message(id, INTERNAL_ERROR, std::string("Internal error: ") + e.what()));
      finish_request();
    }
  }

  Json serve(const Json& id, const std::string& method, const Json& params) {
    return jsonrpc::serve(handler, id, method, params);
  }

  void finish_request() {
    {
      std::lock_guard lock(mutex);
      --in_flight;
    }
    changed.notify_all();
  }

  void handle_line(const std::shared_ptr<State>& self, std::string_view line) {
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
        start_request(self, in.id, in.method, std::move(in.params));
        return;
    }
  }
};

RpcWindow::RpcWindow(WindowOptions options, MethodHandler handler, int input_fd, int output_fd)
    : _state(std::make_shared<State>()) {
  _state->events = events();
  _state->options = std::move(options);
  _state->handler = std::move(handler);
  _state->input_fd = input_fd;
  _state->output_fd = output_fd;
}

RpcWindow::~RpcWindow() = default;

void RpcWindow::evaluate_js(const std::string& script) {
  Json msg = Json::object();
  msg["jsonrpc"] = "2.0";
  msg["method"] = "evaluate_js";
  msg["params"] = Json{{"script", script}};
  if (!_state->write(msg)) throw WebViewError("The client is gone");
}

std::optional<std::vector<std::string>> RpcWindow::create_file_dialog(
    const std::vector<std::string>& file_types) {
  auto wait = std::make_shared<State::DialogWait>();
  std::string id;
  {
    std::lock_guard lock(_state->mutex);
    if (_state->events->closed() || _state->input_ended) throw WebViewError("The window is closed");
    id = "dialog-" + std::to_string(_state->next_dialog++);
    _state->dialogs[id] = wait;
  }
  Json request = Json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = id;
  request["method"] = "open_file_dialog";
  request["params"] = Json{{"file_types", file_types}};
  if (!_state->write(request)) {
    std::lock_guard lock(_state->mutex);
    _state->dialogs.erase(id);
    throw WebViewError("The client is gone");
  }

  Json response;
  {
    std::unique_lock lock(_state->mutex);
    _state->changed.wait(lock, [&] { return wait->done || _state->input_ended; });
    if (!wait->done) {
      _state->dialogs.erase(id);
      throw WebViewError("The window closed while the file dialog was open");
    }
    response = std::move(wait->response);
  }

  if (response.contains("error")) {
    const Json& error = response["error"];
    std::string text =
        error.is_object() && error.contains("message") && error["message"].is_string()
            ? error["message"].get<std::string>()
            : error.dump();
    throw WebViewError("File dialog failed: " + text);
  }
  const Json& result = response["result"];
  if (result.is_null()) return std::nullopt;
  if (!result.is_array())
    throw WebViewError("File dialog answered with something other than a list");
  std::vector<std::string> paths;
  for (const auto& path : result) {
    if (!path.is_string()) throw WebViewError("File dialog answered with a path that is not text");
    paths.push_back(path.get<std::string>());
  }
  return paths;
}

int RpcWindow::run(bool debug) {
  _state->debug = debug;
  std::string buffer;
  bool discarding = false;  // inside an over-long line, skipping to its end
  char chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::read(_state->input_fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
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
          if (!buffer.empty()) _state->handle_line(_state, buffer);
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
  if (!discarding && !buffer.empty()) _state->handle_line(_state, buffer);
  _state->end_input();
  return 0;
}

bool RpcWindow::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(_state->mutex);
  return _state->changed.wait_for(lock, limit, [&] { return _state->in_flight == 0; });
}

}  // namespace qiro::app
