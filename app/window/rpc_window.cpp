#include "window/rpc_window.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "log.hpp"
#include "platform/standard_io.hpp"
#include "window/call_pool.hpp"
#include "window/dialog_rendezvous.hpp"
#include "window/jsonrpc.hpp"
#include "window/window_events.hpp"

namespace qiro::app {
namespace {

using Json = nlohmann::ordered_json;

auto logger() {
  return module_logger("rpc_window");
}

using jsonrpc::error_message;
using jsonrpc::PARSE_ERROR;
using jsonrpc::SERVER_BUSY;

// Notifications queued for a client that reads more slowly than they come, beyond which new
// ones are dropped: far above any burst a unit's log makes, only a bound on memory.
constexpr std::size_t MAX_QUEUED_NOTIFICATION_BYTES = 64 * 1024 * 1024;
// How long a closing window lets the writer finish what is queued.
constexpr std::chrono::milliseconds WRITER_GRACE{300};
// How long it then tries to break off a write the writer is blocked in, and how often.
constexpr std::chrono::milliseconds WRITER_CANCEL_LIMIT{500};
constexpr std::chrono::milliseconds WRITER_CANCEL_EVERY{20};
// How long the writer watches for the next line before it sleeps until woken.
constexpr std::chrono::microseconds WRITER_WATCH{200};

// One line of output.
std::string to_line(const Json& msg) {
  return jsonrpc::to_text(msg) + "\n";
}

}  // namespace

struct RpcWindow::State {
  MethodHandler handler;
  int input_fd;
  int output_fd;
  std::atomic<bool> debug{false};  // set by run(), read by every writer
  std::shared_ptr<WindowEvents> events;

  // Output: every message is queued as one line for the writer thread, so that no caller (a
  // request, a unit's reader delivering a log line, the input reader) ever blocks on a
  // client that does not read. Every notification reaches a client that keeps reading; once
  // the client has taken nothing for stall_after it counts as stalled, and notifications are
  // dropped (and counted) until it reads again, when a notifications_dropped notification
  // tells it how many it missed. Responses and requests are always queued (each call in
  // flight adds one).
  std::chrono::milliseconds stall_after{};
  std::mutex out_mutex;  // guards every out_ member, dropped, dropped_total and stalled
  std::condition_variable out_changed;
  std::deque<std::string> out_queue;
  std::size_t out_bytes = 0;
  bool out_stop = false;     // no more lines; the writer drains the queue and ends
  bool out_broken = false;   // a write failed: the client is gone
  bool out_writing = false;  // the writer holds a line it took off the queue
  bool out_ended = false;    // the writer thread has left its loop
  // How to break off a write the writer is blocked in; set while the writer runs.
  const BlockedWrite* out_blocked = nullptr;
  // When the writer last got rid of bytes (or took a line to write): how stalls are seen.
  std::chrono::steady_clock::time_point out_progress;
  bool stalled = false;
  std::uint64_t dropped = 0;             // since the client was last told
  std::uint64_t dropped_total = 0;       // for the log
  std::atomic<bool> out_abandon{false};  // the writer gives up at its next wait
  // Lines ever queued; lets the writer see a new line without taking out_mutex.
  std::atomic<std::uint64_t> out_lines_queued{0};
  // Holds the state alive while it runs, so that a writer left behind in a write nobody
  // takes touches nothing destroyed.
  std::thread writer;

  // A file dialog waiting for the client's response.
  using DialogWait = DialogRendezvous<Json>;

  std::mutex mutex;                 // guards input_ended, next_dialog, dialogs, in_flight
  std::condition_variable changed;  // signals in_flight
  bool input_ended = false;
  std::uint64_t next_dialog = 1;
  std::map<std::string, std::shared_ptr<DialogWait>> dialogs;
  std::size_t in_flight = 0;

  // Runs the requests. The window drains it (drain_calls) before it stops the writer, so
  // that a running call finds every member alive and its answer still goes out.
  std::unique_ptr<CallPool> pool =
      std::make_unique<CallPool>(CallPool::DEFAULT_WORKERS, CallPool::DEFAULT_MAX_QUEUED);

  // Lets the running calls finish (a dialog still waiting ends as the window closes) and
  // joins the pool's workers.
  void drain_calls() {
    end_dialogs();
    pool.reset();
  }

  // No answer can come any more: the dialogs still open end as the window closes.
  void end_dialogs() {
    std::map<std::string, std::shared_ptr<DialogWait>> open;
    {
      std::lock_guard lock(mutex);
      input_ended = true;
      open.swap(dialogs);
    }
    changed.notify_all();
    for (auto& [id, wait] : open) wait->fail(DIALOG_WINDOW_CLOSED);
  }

  // Queues one message; false when the output is gone. A notification (droppable) for a
  // stalled client, or beyond the bound, is dropped and counted, which is not a failure.
  bool write(const Json& msg, bool droppable = false) {
    std::string line = to_line(msg);
    if (debug) logger()->debug("-> {}", line.substr(0, line.size() - 1));
    std::uint64_t dropped_now = 0;
    bool stall_seen = false;
    {
      std::lock_guard lock(out_mutex);
      if (out_broken) return false;
      if (out_stop) return true;
      if (droppable && !stalled && out_writing &&
          std::chrono::steady_clock::now() - out_progress >= stall_after) {
        stalled = stall_seen = true;
      }
      if (droppable && (stalled || out_bytes + line.size() > MAX_QUEUED_NOTIFICATION_BYTES)) {
        ++dropped;
        dropped_now = ++dropped_total;
      } else {
        if (droppable) queue_drop_notice();
        queue(std::move(line));
      }
    }
    if (stall_seen) {
      logger()->warn(
          "The client has read nothing for {} ms: notifications to it are dropped "
          "until it reads again",
          stall_after.count());
    }
    if (dropped_now == 0) {
      out_changed.notify_all();
    } else if (dropped_now == 1 || dropped_now % 1000 == 0) {
      logger()->warn("{} messages to the client were dropped: it does not read its output",
                     dropped_now);
    }
    return true;
  }

  // The caller holds out_mutex.
  void queue(std::string line) {
    out_bytes += line.size();
    out_queue.push_back(std::move(line));
    out_lines_queued.fetch_add(1, std::memory_order_release);
  }

  // Tells the client how many notifications it missed, if any. The caller holds out_mutex.
  void queue_drop_notice() {
    if (dropped == 0) return;
    Json msg = Json::object();
    msg["jsonrpc"] = "2.0";
    msg["method"] = "notifications_dropped";
    msg["params"] = Json{{"count", dropped}};
    queue(to_line(msg));
    dropped = 0;
  }

  // The writer got rid of bytes: the client reads, and a stalled one is told what it missed.
  void progressed() {
    {
      std::lock_guard lock(out_mutex);
      out_progress = std::chrono::steady_clock::now();
      if (!stalled) return;
      stalled = false;
      queue_drop_notice();
    }
    out_changed.notify_all();
  }

  static void start_writer(const std::shared_ptr<State>& self) {
    self->writer = std::thread([self] { self->run_writer(); });
  }

  void run_writer() {
    std::unique_ptr<BlockedWrite> blocked;
    try {
      blocked = std::make_unique<BlockedWrite>();
    } catch (const std::exception& e) {
      logger()->warn("{}: a write the client does not take cannot be broken off", e.what());
    }
    {
      std::lock_guard lock(out_mutex);
      out_blocked = blocked.get();
    }
    write_queued();
    {
      std::lock_guard lock(out_mutex);
      out_blocked = nullptr;
      out_ended = true;
    }
    out_changed.notify_all();
  }

  // The writer thread: writes queued lines in order until stopped and drained.
  void write_queued() {
    for (;;) {
      std::string line;
      {
        std::unique_lock lock(out_mutex);
        if (!out_stop && out_queue.empty()) {
          // Lines often come close together (a progress notification per firmware chunk):
          // the writer watches for the next one briefly before it sleeps, which saves the
          // caller waking it for every line. Bounded, then the usual notified wait.
          const std::uint64_t seen = out_lines_queued.load(std::memory_order_acquire);
          lock.unlock();
          const auto watch_end = std::chrono::steady_clock::now() + WRITER_WATCH;
          while (out_lines_queued.load(std::memory_order_acquire) == seen && !out_abandon &&
                 std::chrono::steady_clock::now() < watch_end) {
            std::this_thread::yield();
          }
          lock.lock();
        }
        out_changed.wait(lock, [&] { return out_stop || !out_queue.empty(); });
        if (out_queue.empty()) return;
        line = std::move(out_queue.front());
        out_queue.pop_front();
        out_bytes -= line.size();
        out_writing = true;
        // Only time spent on this line counts towards a stall, not the time with nothing to
        // write.
        if (!stalled) out_progress = std::chrono::steady_clock::now();
      }
      const bool written = write_line(line);
      {
        std::lock_guard lock(out_mutex);
        out_writing = false;
        if (!written) {
          out_broken = true;
          out_queue.clear();
          out_bytes = 0;
        }
      }
      out_changed.notify_all();
      if (!written) return;
    }
  }

  // Writes one line, waiting for room in slices so that an abandoned writer ends promptly.
  // At most PIPE_BUF bytes per write: a pipe that polls writable takes that many at once.
  bool write_line(std::string_view line) {
    while (!line.empty()) {
      const int ready = wait_writable(output_fd, std::chrono::milliseconds(100));
      if (out_abandon) return false;
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) continue;
      const std::ptrdiff_t n = write_stream(output_fd, line.data(),
                                            std::min<std::size_t>(line.size(), writable_chunk()));
      if (n < 0) {
        if (errno == EAGAIN) continue;
        logger()->debug("Writing to the client failed: {}", std::strerror(errno));
        return false;
      }
      line.remove_prefix(static_cast<std::size_t>(n));
      if (n > 0) progressed();
    }
    return true;
  }

  // Lets the writer drain what is queued for at most `grace`, then abandons the rest. A
  // write the writer is blocked in (a stream without write readiness whose reader stopped
  // reading) is broken off, again and again, since the writer may enter it just after one
  // attempt. Should that not end it, the writer is left behind: the window closes only when
  // the process ends, and the writer keeps the state it uses alive.
  void stop_writer(std::chrono::milliseconds grace) {
    bool ended = false;
    {
      std::unique_lock lock(out_mutex);
      out_stop = true;
      out_changed.notify_all();
      out_changed.wait_for(lock, grace, [&] { return out_queue.empty() && !out_writing; });
      out_abandon = true;
      const auto give_up = std::chrono::steady_clock::now() + WRITER_CANCEL_LIMIT;
      while (!out_ended && std::chrono::steady_clock::now() < give_up) {
        if (out_blocked != nullptr) out_blocked->cancel();
        out_changed.wait_for(lock, WRITER_CANCEL_EVERY, [&] { return out_ended; });
      }
      ended = out_ended;
    }
    if (ended) {
      writer.join();
    } else {
      logger()->warn("The client takes no output; leaving without finishing the write");
      writer.detach();
    }
  }

  void end_input() {
    end_dialogs();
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
    }
    wait->answer(msg);
  }

  // Sends the client a request (a file dialog) and waits for its answer or the end of the
  // input; returns the answer's result. Throws WebViewError when the window is closed, the
  // client is gone or it answered with an error.
  Json ask_client(const std::string& method, Json params);

  // Runs the request on the call pool; a full pool answers busy at once.
  void start_request(Json id, std::string method, Json params) {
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

  void handle_line(std::string_view line) {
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
};

RpcWindow::RpcWindow(WindowOptions, MethodHandler handler, int input_fd, int output_fd,
                     std::chrono::milliseconds stall_after)
    : _state(std::make_shared<State>()) {
  _state->stall_after = stall_after;
  _state->events = events();
  _state->handler = std::move(handler);
  _state->input_fd = input_fd;
  _state->output_fd = output_fd;
  State::start_writer(_state);
}

RpcWindow::~RpcWindow() {
  _state->drain_calls();
  _state->stop_writer(WRITER_GRACE);
}

void RpcWindow::evaluate_js(const std::string& script) {
  Json msg = Json::object();
  msg["jsonrpc"] = "2.0";
  msg["method"] = "evaluate_js";
  msg["params"] = Json{{"script", script}};
  if (!_state->write(msg, /*droppable=*/true)) throw WebViewError("The client is gone");
}

namespace {

// The text of the error a client answered a request of ours with.
std::string client_error_text(const Json& error) {
  return error.is_object() && error.contains("message") && error["message"].is_string()
             ? error["message"].get<std::string>()
             : error.dump();
}

}  // namespace

Json RpcWindow::State::ask_client(const std::string& method, Json params) {
  auto wait = std::make_shared<DialogWait>();
  std::string id;
  {
    std::lock_guard lock(mutex);
    if (events->closed() || input_ended) throw WebViewError("The window is closed");
    id = "dialog-" + std::to_string(next_dialog++);
    dialogs[id] = wait;
  }
  Json request = Json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = id;
  request["method"] = method;
  request["params"] = std::move(params);
  if (!write(request)) {
    std::lock_guard lock(mutex);
    dialogs.erase(id);
    throw WebViewError("The client is gone");
  }

  Json response = wait->wait();
  if (response.contains("error")) {
    throw WebViewError("File dialog failed: " + client_error_text(response["error"]));
  }
  return response["result"];
}

std::optional<std::vector<std::string>> RpcWindow::create_file_dialog_impl(
    const std::vector<std::string>& file_types, const std::string& title) {
  Json params = Json::object();
  params["file_types"] = file_types;
  if (!title.empty()) params["title"] = title;
  const Json result = _state->ask_client("open_file_dialog", std::move(params));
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

std::optional<SaveTarget> RpcWindow::save_file_dialog_impl(
    const std::string& default_name, const std::vector<std::string>& file_types,
    const std::string& title) {
  Json params = Json::object();
  params["default_name"] = default_name;
  params["file_types"] = file_types;
  if (!title.empty()) params["title"] = title;
  Json result = _state->ask_client("save_file_dialog", std::move(params));
  // A path, or a list of one path as the open dialog answers.
  if (result.is_array() && result.size() == 1) result = Json(result[0]);
  if (result.is_null()) return std::nullopt;
  if (!result.is_string() || result.get<std::string>().empty()) {
    throw WebViewError("Save dialog answered with something other than a path");
  }
  return SaveTarget{result.get<std::string>()};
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

bool RpcWindow::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(_state->mutex);
  return _state->changed.wait_for(lock, limit, [&] { return _state->in_flight == 0; });
}

}  // namespace qiro::app
