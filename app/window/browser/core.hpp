// What the browser window's parts share: the state of one window (its server, event streams,
// file dialogs and uploads), the limits they keep and the small helpers they all use. Only
// the files of app/window/browser include it (and through it the HTTP server's header).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "log.hpp"
#include "window/browser/bounded_http_server.hpp"
#include "window/browser/browser_window.hpp"
#include "window/call_pool.hpp"
#include "window/dialog_rendezvous.hpp"
#include "window/jsonrpc.hpp"
#include "window/window_events.hpp"

namespace qiro::app {
namespace browser {

using Json = jsonrpc::Json;
using Clock = std::chrono::steady_clock;

inline auto logger() {
  return module_logger("browser_window");
}

// How often run() looks at the close conditions, and a waiting page call at the window.
constexpr std::chrono::milliseconds POLL_INTERVAL{100};

// One Server-Sent Events text: an optional event name and the data as JSON.
std::string sse_event(const std::string& event, const Json& data);

// A plain-text refusal with its status.
void refuse(httplib::Response& res, int status, const std::string& reason);

}  // namespace browser

struct BrowserWindow::State {
  using Clock = browser::Clock;

  BrowserOptions browser;
  jsonrpc::MethodHandler handler;
  std::string token;
  std::filesystem::path web_root;    // canonical
  std::filesystem::path upload_dir;  // private, removed with the window
  std::mutex files_mutex;            // guards launch and the removal of upload_dir
  std::unique_ptr<LaunchFile> launch;
  int port = 0;
  std::atomic<bool> debug{false};
  std::shared_ptr<WindowEvents> events;

  std::unique_ptr<BoundedHttpServer> server;
  std::unique_ptr<CallPool> calls;

  // One SSE text waiting for its stream. Log lines and progress can be dropped for a page
  // that falls behind: the page is told and can fetch the log history or the progress again.
  struct QueuedEvent {
    std::string text;
    bool droppable = false;
    bool log_line = false;
  };

  // What a stream that fell behind lost since its last write.
  struct Missed {
    std::size_t log_lines = 0;
    std::size_t events = 0;  // log lines included
    std::size_t bytes = 0;
  };

  // One open event stream of a page.
  struct Stream {
    std::deque<QueuedEvent> events;  // waiting to be written, oldest first
    std::size_t bytes = 0;           // the size of their texts
    Missed missed;
    bool dropped_warned = false;
  };

  // A file dialog waiting for a page's answer: the paths of the uploaded file, nothing when
  // cancelled. It is in `dialogs` while it may still be answered.
  struct Dialog {
    std::set<std::uint64_t> shown_on;  // streams it was sent to and that are still open
    bool receiving = false;            // an upload for it is under way
    DialogRendezvous<std::optional<std::vector<std::string>>> outcome;
  };

  std::mutex mutex;                 // guards every member below
  std::condition_variable changed;  // signals events, streams and closing
  std::map<std::uint64_t, std::shared_ptr<Stream>> streams;
  std::map<std::string, std::shared_ptr<Dialog>> dialogs;
  std::uint64_t next_stream = 1;
  std::uint64_t next_dialog = 1;
  std::uint64_t next_upload = 1;
  std::set<std::string> uploaded;  // the paths handed back as file dialog answers
  std::optional<Clock::time_point> last_stream_gone;
  bool stop = false;  // the window is closing: close() was called or no page came back

  // The stream whose loaded event this thread is running, so that the start-up script goes to
  // the page that has just loaded rather than to every open page.
  static thread_local std::optional<std::uint64_t> loading_stream;

  // access.cpp: the checks every request passes before any handler.
  bool host_allowed(const std::string& host) const;
  bool token_in(const httplib::Request& req) const;
  httplib::Server::HandlerResponse check_request(const httplib::Request& req,
                                                 httplib::Response& res);

  // rpc_endpoint.cpp: page calls.
  void serve_rpc(const httplib::Request& req, httplib::Response& res);
  bool is_closing();

  // event_streams.cpp: the pages' event streams and what is queued for them.
  void open_stream(const httplib::Request&, httplib::Response& res);
  // Writes what is waiting for the stream, or a heartbeat after a quiet interval; false
  // ends the stream (the page is gone).
  bool write_events(std::uint64_t id, httplib::DataSink& sink);
  void close_stream(std::uint64_t id);
  // Queues an SSE text for one stream or for all; the caller holds the mutex. A stream
  // whose queue goes beyond its count or its bytes loses its oldest droppable events (its
  // oldest of all when none can be dropped), which its next write reports.
  void queue_event(const QueuedEvent& event, std::optional<std::uint64_t> only);
  static void drop_oldest(Stream& stream);
  // The page function event telling a page what its stream lost.
  static std::string missed_event(const Missed& missed);
  void fire_loaded(std::uint64_t id);
  // The window is closing: streams end, and the dialogs still open end with it.
  void stop_window();

  // upload_dialog.cpp: a page's answer to a file dialog, the upload of the chosen file.
  void answer_dialog(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& content);

  // server_setup.cpp: the HTTP server with its bounds and headers, and its routes, each to
  // its part above.
  void set_up_server();
  void add_routes();
};

}  // namespace qiro::app
