// What the headless window's parts share: the state of one window (its output queue and
// writer thread, the requests it sent the client, the calls in flight) and the helpers they
// use. Only the files of app/window/rpc include it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "log.hpp"
#include "platform/standard_io.hpp"
#include "window/call_pool.hpp"
#include "window/dialog_rendezvous.hpp"
#include "window/jsonrpc.hpp"
#include "window/rpc/rpc_window.hpp"
#include "window/window_events.hpp"

namespace qiro::app {
namespace rpc {

using Json = nlohmann::ordered_json;

inline auto logger() {
  return module_logger("rpc_window");
}

// One line of output.
inline std::string to_line(const Json& msg) {
  return jsonrpc::to_text(msg) + "\n";
}

}  // namespace rpc

struct RpcWindow::State {
  using Json = rpc::Json;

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
  void drain_calls();

  // client_requests.cpp: the requests to the client (the file dialogs) and their answers.
  // No answer can come any more: the dialogs still open end as the window closes.
  void end_dialogs();
  // A response from the client to one of our requests (the file dialog).
  void deliver_response(const Json& id, const Json& msg);
  // Sends the client a request (a file dialog) and waits for its answer or the end of the
  // input; returns the answer's result. Throws WebViewError when the window is closed, the
  // client is gone or it answered with an error.
  Json ask_client(const std::string& method, Json params);

  // line_writer.cpp: the output queue and the writer thread.
  // Queues one message; false when the output is gone. A notification (droppable) for a
  // stalled client, or beyond the bound, is dropped and counted, which is not a failure.
  bool write(const Json& msg, bool droppable = false);
  // The same for a message already written as one line.
  bool write_text(std::string line, bool droppable);
  // The caller holds out_mutex.
  void queue(std::string line);
  // Tells the client how many notifications it missed, if any. The caller holds out_mutex.
  void queue_drop_notice();
  // The writer got rid of bytes: the client reads, and a stalled one is told what it missed.
  void progressed();
  static void start_writer(const std::shared_ptr<State>& self);
  void run_writer();
  // The writer thread: writes queued lines in order until stopped and drained.
  void write_queued();
  // Writes one line, waiting for room in slices so that an abandoned writer ends promptly.
  // At most PIPE_BUF bytes per write: a pipe that polls writable takes that many at once.
  bool write_line(std::string_view line);
  // Lets the writer drain what is queued for at most `grace`, then abandons the rest. A
  // write the writer is blocked in (a stream without write readiness whose reader stopped
  // reading) is broken off, again and again, since the writer may enter it just after one
  // attempt. Should that not end it, the writer is left behind: the window closes only when
  // the process ends, and the writer keeps the state it uses alive.
  void stop_writer(std::chrono::milliseconds grace);

  // line_reader.cpp: what a line of input asks for.
  void handle_line(std::string_view line);
  // Runs the request on the call pool; a full pool answers busy at once.
  void start_request(Json id, std::string method, Json params);
  Json serve(const Json& id, const std::string& method, const Json& params);
  void finish_request();
  void end_input();
};

}  // namespace qiro::app
