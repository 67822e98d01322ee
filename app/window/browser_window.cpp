#include "window/browser_window.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "log.hpp"
#include "platform/private_dir.hpp"
#include "platform/secure_random.hpp"
#include "platform/utf8_path.hpp"
#include "qiro/utf8.hpp"
#include "window/bounded_http_server.hpp"
#include "window/browser_access.hpp"
#include "window/call_pool.hpp"
#include "window/dialog_rendezvous.hpp"
#include "window/file_types.hpp"
#include "window/page_calls.hpp"
#include "window/static_files.hpp"
#include "window/window_events.hpp"

namespace qiro::app {
namespace {

using Json = jsonrpc::Json;
using Clock = std::chrono::steady_clock;

auto logger() {
  return module_logger("browser_window");
}

// Socket timeouts of the server once a request's head has arrived; a stalled client holds a
// worker at most this long per read or write.
constexpr std::chrono::seconds READ_TIMEOUT{5};
constexpr std::chrono::seconds WRITE_TIMEOUT{5};
// How often run() looks at the close conditions.
constexpr std::chrono::milliseconds POLL_INTERVAL{100};
// Workers kept beyond the event streams and the page calls, for page files and uploads, so
// that a file dialog can always be answered while calls wait for it. Requests without the
// token may take only this many workers at once, which leaves the rest to the page.
constexpr std::size_t SPARE_WORKERS = 8;
constexpr std::size_t TOKEN_BYTES = 16;  // 128 bits
constexpr std::size_t MAX_FILE_NAME_BYTES = 200;
// The most event text one write to a stream takes out of its queue (one event may pass it).
constexpr std::size_t WRITE_BATCH_BYTES = 256 * 1024;

std::string hex(const unsigned char* data, std::size_t size) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += DIGITS[data[i] >> 4];
    text += DIGITS[data[i] & 15];
  }
  return text;
}

bool is_ipv4_literal(const std::string& text) {
  int parts = 0;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3) return false;
    ++parts;
    if (i == text.size()) break;
    if (text[i] != '.') return false;
    ++i;
  }
  return parts == 4;
}

// A file name from the page made safe to create: its last path part, without control
// characters, characters that file systems refuse or broken UTF-8 (each becomes "_"), and
// cut to its limit between characters.
std::string safe_file_name(const std::string& name) {
  std::string_view base = name;
  if (auto slash = base.find_last_of("/\\"); slash != std::string_view::npos) {
    base.remove_prefix(slash + 1);
  }
  std::string safe;
  for (std::size_t pos = 0; pos < base.size();) {
    const qiro::Utf8Sequence seq = qiro::utf8_sequence_at(base, pos);
    std::string_view piece = base.substr(pos, seq.length);
    pos += seq.length;
    const auto u = static_cast<unsigned char>(piece.front());
    if (!seq.valid || u < 0x20 || u == 0x7F ||
        (piece.size() == 1 &&
         std::string_view("<>:\"|?*").find(piece.front()) != std::string_view::npos)) {
      piece = "_";
    }
    if (safe.size() + piece.size() > MAX_FILE_NAME_BYTES) break;
    safe += piece;
  }
  if (safe.empty() || safe == "." || safe == "..") safe = "firmware.gbl";
  return safe;
}

// The extensions of the dialog's filters as an accept list for a file input: "GBL Firmware
// (*.gbl;*.bin)" gives ".gbl,.bin"; "*.*" accepts everything and adds nothing.
std::string accept_list(const std::vector<std::string>& file_types) {
  std::string accept;
  for (const auto& type : file_types) {
    for (const auto& pattern : file_type_patterns(type)) {
      if (pattern.rfind("*.", 0) != 0 || pattern == "*.*") continue;
      if (!accept.empty()) accept += ',';
      accept += pattern.substr(1);
    }
  }
  return accept;
}

std::string sse_event(const std::string& event, const Json& data) {
  std::string text;
  if (!event.empty()) text += "event: " + event + "\n";
  text += "data: " + jsonrpc::to_text(data) + "\n\n";
  return text;
}

void set_json(httplib::Response& res, const Json& body, int status = 200) {
  res.status = status;
  res.set_content(jsonrpc::to_text(body), "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& reason) {
  res.status = status;
  res.set_content(reason + "\n", "text/plain; charset=utf-8");
}

}  // namespace

struct BrowserWindow::State {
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

  // One open event stream of a page.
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

  // ---- access checks, run before any handler ------------------------------------------

  bool host_allowed(const std::string& host) const {
    std::string name = host;
    if (auto colon = name.rfind(':'); colon != std::string::npos) {
      const std::string port_text = name.substr(colon + 1);
      if (port_text.empty() || port_text.size() > 5 ||
          !std::all_of(port_text.begin(), port_text.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        return false;
      }
      name = name.substr(0, colon);
    }
    // Only the address itself (or localhost for a loopback server): a DNS-rebinding page
    // reaches us under its own host name and is refused. The port is not compared, so a
    // tunnel or port forward on another port still works.
    const std::string& bound = browser.listen_address;
    if (name == bound) return true;
    if (is_loopback(bound) && name == "localhost") return true;
    return bound == "0.0.0.0" && is_ipv4_literal(name);
  }

  bool token_in(const httplib::Request& req) const {
    return req.has_header(TOKEN_HEADER) && same_secret(req.get_header_value(TOKEN_HEADER), token);
  }

  httplib::Server::HandlerResponse check_request(const httplib::Request& req,
                                                 httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    const std::string host = req.get_header_value("Host");
    if (!host_allowed(host)) {
      logger()->debug("Refused {} {}: Host {}", req.method, req.path, host);
      refuse(res, 403, "Forbidden: unknown host");
      return R::Handled;
    }
    // A request from another page (another port on this host counts) is refused however it
    // was made: browsers name the origin of every cross-origin request and of every POST.
    const std::string origin = req.get_header_value("Origin");
    const bool same_origin = origin == "http://" + host;
    if ((req.method == "POST" || !origin.empty()) && !same_origin) {
      logger()->debug("Refused {} {}: Origin {}", req.method, req.path, origin);
      refuse(res, 403, "Forbidden: cross-origin request");
      return R::Handled;
    }
    const std::string fetch_site = req.get_header_value("Sec-Fetch-Site");
    if (!fetch_site_allowed(fetch_site, req.get_header_value("Sec-Fetch-Mode"),
                            req.get_header_value("Sec-Fetch-Dest"), req.method, req.path)) {
      logger()->debug("Refused {} {}: Sec-Fetch-Site {}", req.method, req.path, fetch_site);
      refuse(res, 403, "Forbidden: cross-site request");
      return R::Handled;
    }

    // The page's files are public; what reaches the units needs the token, which only the
    // page's scripts send.
    if (needs_token(req.method, req.path) && !token_in(req)) {
      logger()->debug("Refused {} {}: no valid token", req.method, req.path);
      refuse(res, 403, "Forbidden: open the address printed by qiro-config");
      return R::Handled;
    }

    // Bodies are bounded before any of them is read; a body of unknown length is refused.
    if (req.has_header("Transfer-Encoding")) {
      refuse(res, 411, "Length Required");
      return R::Handled;
    }
    const bool has_length = req.has_header("Content-Length");
    if (req.method == "POST" && !has_length) {
      refuse(res, 411, "Length Required");
      return R::Handled;
    }
    if (has_length) {
      const std::string text = req.get_header_value("Content-Length");
      std::uint64_t length = 0;
      try {
        std::size_t used = 0;
        length = std::stoull(text, &used);
        if (used != text.size()) throw std::invalid_argument(text);
      } catch (const std::exception&) {
        refuse(res, 400, "Bad Request: Content-Length");
        return R::Handled;
      }
      const std::uint64_t limit =
          req.path == "/upload" ? browser.max_upload_bytes : browser.max_request_bytes;
      if (length > limit) {
        refuse(res, 413, "Payload Too Large");
        return R::Handled;
      }
    }
    return R::Unhandled;
  }

  // ---- page calls -----------------------------------------------------------------------

  void serve_rpc(const httplib::Request& req, httplib::Response& res) {
    jsonrpc::Incoming in = jsonrpc::read_message(req.body);
    if (debug) logger()->debug("<- {}", req.body.substr(0, 2000));
    switch (in.kind) {
      case jsonrpc::Incoming::Kind::invalid:
        if (in.reply.is_null()) {
          res.status = 204;
        } else {
          set_json(res, in.reply);
        }
        return;
      case jsonrpc::Incoming::Kind::notification:
        // The page's lifecycle comes from its event stream, not from notifications.
        logger()->debug("Ignoring the notification {}", in.method);
        res.status = 204;
        return;
      case jsonrpc::Incoming::Kind::response:
        set_json(res, jsonrpc::error_message(in.id, jsonrpc::INVALID_REQUEST,
                                             "Invalid Request: no method"));
        return;
      case jsonrpc::Incoming::Kind::request:
        break;
    }

    // The call runs on the pool; this worker waits for its answer, or for the window to
    // close, whichever comes first.
    struct Answer {
      std::mutex mutex;  // guards the two members below
      std::condition_variable ready;
      bool done = false;
      Json response;
    };
    auto answer = std::make_shared<Answer>();
    auto task = [answer, handler = handler, id = in.id, method = in.method,
                 params = std::move(in.params)] {
      Json response = jsonrpc::serve(handler, id, method, params);
      {
        std::lock_guard lock(answer->mutex);
        answer->response = std::move(response);
        answer->done = true;
      }
      answer->ready.notify_all();
    };
    if (!calls->try_submit(std::move(task))) {
      set_json(res, jsonrpc::error_message(in.id, jsonrpc::SERVER_BUSY,
                                           "Busy: too many calls are waiting, try again"));
      return;
    }
    std::unique_lock lock(answer->mutex);
    while (!answer->done) {
      answer->ready.wait_for(lock, POLL_INTERVAL);
      if (!answer->done && is_closing()) {
        lock.unlock();
        refuse(res, 503, "Service Unavailable: the window is closing");
        return;
      }
    }
    if (debug) logger()->debug("-> {}", jsonrpc::to_text(answer->response).substr(0, 2000));
    set_json(res, answer->response);
  }

  bool is_closing() {
    std::lock_guard lock(mutex);
    return stop;
  }

  // ---- event streams --------------------------------------------------------------------

  void open_stream(const httplib::Request&, httplib::Response& res) {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex);
      if (stop) {
        refuse(res, 503, "Service Unavailable: the window is closing");
        return;
      }
      if (streams.size() >= browser.max_event_streams) {
        refuse(res, 429, "Too Many Requests: too many pages are open");
        return;
      }
      id = next_stream++;
      streams[id] = std::make_shared<Stream>();
      last_stream_gone.reset();
    }
    changed.notify_all();
    logger()->debug("Page {} opened its event stream", id);
    res.set_header("Cache-Control", "no-store");
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, id, first](std::size_t, httplib::DataSink& sink) {
          if (*first) {
            *first = false;
            // Each page that opens its stream is a loaded event.
            fire_loaded(id);
          }
          return write_events(id, sink);
        },
        [this, id](bool) { close_stream(id); });
  }

  // Writes what is waiting for the stream, or a heartbeat after a quiet interval; false
  // ends the stream (the page is gone).
  bool write_events(std::uint64_t id, httplib::DataSink& sink) {
    std::string text;
    {
      std::unique_lock lock(mutex);
      auto it = streams.find(id);
      if (it == streams.end()) return false;
      auto stream = it->second;
      changed.wait_for(lock, browser.heartbeat, [&] { return !stream->events.empty() || stop; });
      if (stop) {
        lock.unlock();
        sink.done();
        return true;
      }
      if (stream->missed.events > 0) {
        text += missed_event(stream->missed);
        stream->missed = Missed{};
      }
      // A bounded batch per write: what waits stays in the queue, where its bytes count
      // and the oldest can still be dropped, instead of in a copy on its way out.
      while (!stream->events.empty() && text.size() < WRITE_BATCH_BYTES) {
        text += stream->events.front().text;
        stream->bytes -= stream->events.front().text.size();
        stream->events.pop_front();
      }
    }
    if (text.empty()) text = ": keep-alive\n\n";
    return sink.write(text.data(), text.size());
  }

  void close_stream(std::uint64_t id) {
    {
      std::lock_guard lock(mutex);
      if (streams.erase(id) == 0) return;
      if (streams.empty()) last_stream_gone = Clock::now();
      // A dialog whose every page has gone can no longer be answered: it is cancelled.
      for (auto it = dialogs.begin(); it != dialogs.end();) {
        auto& dialog = *it->second;
        dialog.shown_on.erase(id);
        if (dialog.shown_on.empty() && !dialog.receiving) {
          dialog.outcome.answer(std::nullopt);
          it = dialogs.erase(it);
        } else {
          ++it;
        }
      }
    }
    changed.notify_all();
    logger()->debug("Page {} closed its event stream", id);
  }

  // Queues an SSE text for one stream or for all; the caller holds the mutex. A stream
  // whose queue goes beyond its count or its bytes loses its oldest droppable events (its
  // oldest of all when none can be dropped), which its next write reports.
  void queue_event(const QueuedEvent& event, std::optional<std::uint64_t> only) {
    for (auto& [id, stream] : streams) {
      if (only && id != *only) continue;
      stream->events.push_back(event);
      stream->bytes += event.text.size();
      while (stream->events.size() > 1 && (stream->events.size() > browser.max_queued_events ||
                                           stream->bytes > browser.max_queued_bytes)) {
        drop_oldest(*stream);
        if (!stream->dropped_warned) {
          stream->dropped_warned = true;
          logger()->warn("Page {} does not keep up with its events; dropping the oldest", id);
        }
      }
    }
  }

  static void drop_oldest(Stream& stream) {
    auto victim = std::find_if(stream.events.begin(), stream.events.end(),
                               [](const QueuedEvent& e) { return e.droppable; });
    if (victim == stream.events.end()) victim = stream.events.begin();
    stream.bytes -= victim->text.size();
    stream.missed.bytes += victim->text.size();
    ++stream.missed.events;
    if (victim->log_line) ++stream.missed.log_lines;
    stream.events.erase(victim);
  }

  // The page function event telling a page what its stream lost.
  static std::string missed_event(const Missed& missed) {
    Json argument = Json::object();
    argument["log_lines"] = missed.log_lines;
    argument["events"] = missed.events;
    argument["bytes"] = missed.bytes;
    Json event = Json::object();
    event["function"] = "onEventsMissed";
    event["argument"] = std::move(argument);
    return sse_event("", event);
  }

  void fire_loaded(std::uint64_t id) {
    loading_stream = id;
    events->fire_loaded();
    loading_stream.reset();
  }

  // The window is closing: streams end, and the dialogs still open end with it.
  void stop_window() {
    std::map<std::string, std::shared_ptr<Dialog>> open;
    {
      std::lock_guard lock(mutex);
      stop = true;
      open.swap(dialogs);
    }
    changed.notify_all();
    for (auto& [id, dialog] : open) dialog->outcome.fail(DIALOG_WINDOW_CLOSED);
  }

  // ---- file dialog answers --------------------------------------------------------------

  void answer_dialog(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& content) {
    const std::string id = req.get_param_value("dialog");
    std::shared_ptr<Dialog> dialog;
    std::uint64_t upload = 0;
    {
      std::lock_guard lock(mutex);
      auto it = dialogs.find(id);
      if (it == dialogs.end()) {
        refuse(res, 404, "Not Found: no such file dialog");
        return;
      }
      dialog = it->second;
      if (dialog->receiving) {
        refuse(res, 409, "Conflict: the file dialog is being answered");
        return;
      }
      if (req.has_param("cancel") || req.has_param("error")) {
        if (req.has_param("error")) {
          dialog->outcome.fail("File dialog failed: " + req.get_param_value("error").substr(0, 500));
        } else {
          dialog->outcome.answer(std::nullopt);
        }
        dialogs.erase(it);
        res.status = 204;
        return;
      }
      dialog->receiving = true;
      upload = next_upload++;
    }

    // Each upload gets a folder of its own, so the page's file name can be kept as it is.
    const std::string name = safe_file_name(req.get_param_value("name"));
    std::optional<std::vector<std::string>> paths;
    std::optional<std::string> failure;
    try {
      const auto folder = upload_dir / ("upload-" + std::to_string(upload));
      std::filesystem::create_directory(folder);
      const auto path = folder / path_from_utf8(name);
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      if (!out) throw std::runtime_error("cannot create " + path.string());
      const bool received = content([&](const char* data, std::size_t size) {
        out.write(data, static_cast<std::streamsize>(size));
        return static_cast<bool>(out);
      });
      out.close();
      if (!received || !out) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        throw std::runtime_error(received ? "cannot write the file" : "the upload broke off");
      }
      paths = std::vector<std::string>{utf8_from_path(path)};
    } catch (const std::exception& e) {
      failure = std::string("Receiving the file failed: ") + e.what();
    }
    {
      std::lock_guard lock(mutex);
      dialog->receiving = false;
      dialogs.erase(id);
      if (paths) uploaded.insert(paths->begin(), paths->end());
    }
    if (failure) {
      dialog->outcome.fail("File dialog failed: " + *failure);
    } else {
      dialog->outcome.answer(paths);
    }
    if (failure) {
      refuse(res, 500, *failure);
    } else {
      res.status = 204;
    }
  }
};

thread_local std::optional<std::uint64_t> BrowserWindow::State::loading_stream;

BrowserWindow::BrowserWindow(WindowOptions, BrowserOptions browser,
                             jsonrpc::MethodHandler handler)
    : _state(std::make_shared<State>()) {
  _state->events = events();
  State& s = *_state;
  s.browser = std::move(browser);
  s.handler = std::move(handler);

  unsigned char secret[TOKEN_BYTES];
  fill_secure_random(secret, sizeof secret);
  s.token = hex(secret, sizeof secret);

  std::error_code ec;
  s.web_root = std::filesystem::canonical(s.browser.web_root, ec);
  if (ec) {
    throw std::runtime_error("The page folder " + s.browser.web_root.string() +
                             " cannot be read: " + ec.message());
  }
  s.upload_dir = make_private_temp_dir("qiro-config-");
  s.calls = std::make_unique<CallPool>(s.browser.call_workers, s.browser.call_queue);

  State* st = &s;
  const std::size_t workers =
      s.browser.max_event_streams + s.browser.call_workers + s.browser.call_queue + SPARE_WORKERS;
  s.server = std::make_unique<BoundedHttpServer>(
      s.browser.http_limits, workers, SPARE_WORKERS,
      [st](const httplib::Request& head) { return st->token_in(head); });
  httplib::Server& server = *s.server;
  // One request per connection (the server closes each after its answer): an idle kept-alive
  // connection would hold a worker, and a refused request's unread body must not be taken
  // for the next request.
  server.set_read_timeout(READ_TIMEOUT);
  server.set_write_timeout(WRITE_TIMEOUT);
  server.set_payload_max_length(
      static_cast<std::size_t>(std::max<std::uint64_t>(s.browser.max_upload_bytes, 1)));
  server.set_default_headers({
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
  });

  server.set_pre_routing_handler([st](const httplib::Request& req, httplib::Response& res) {
    return st->check_request(req, res);
  });
  server.Post("/rpc", [st](const httplib::Request& req, httplib::Response& res) {
    st->serve_rpc(req, res);
  });
  server.Post("/upload", [st](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& content) {
    st->answer_dialog(req, res, content);
  });
  server.Get("/events", [st](const httplib::Request& req, httplib::Response& res) {
    st->open_stream(req, res);
  });
  server.Get(".*", [st](const httplib::Request& req, httplib::Response& res) {
    serve_static_file(st->web_root, req.path, res);
  });
  server.Put(".*", [](const httplib::Request&, httplib::Response& res) {
    refuse(res, 405, "Method Not Allowed");
  });
  server.Delete(".*", [](const httplib::Request&, httplib::Response& res) {
    refuse(res, 405, "Method Not Allowed");
  });
  server.Patch(".*", [](const httplib::Request&, httplib::Response& res) {
    refuse(res, 405, "Method Not Allowed");
  });
  server.Options(".*", [](const httplib::Request&, httplib::Response& res) {
    refuse(res, 405, "Method Not Allowed");
  });

  s.port = s.server->bind_listener(s.browser.listen_address, s.browser.port);
  if (s.port <= 0) {
    std::filesystem::remove_all(s.upload_dir, ec);
    throw std::runtime_error("Cannot listen on " + s.browser.listen_address + ":" +
                             std::to_string(s.browser.port));
  }
}

BrowserWindow::~BrowserWindow() {
  close();
  if (_state->server->is_running()) _state->server->stop();
  _state->calls.reset();
  remove_private_files();
}

void BrowserWindow::adopt_launch_file(std::unique_ptr<LaunchFile> launch) {
  std::lock_guard lock(_state->files_mutex);
  _state->launch = std::move(launch);
}

void BrowserWindow::remove_private_files() {
  std::lock_guard lock(_state->files_mutex);
  _state->launch.reset();
  std::error_code ec;
  std::filesystem::remove_all(_state->upload_dir, ec);
}

int BrowserWindow::port() const {
  return _state->port;
}

std::string BrowserWindow::url() const {
  const std::string host =
      _state->browser.listen_address == "0.0.0.0" ? "127.0.0.1" : _state->browser.listen_address;
  return page_address(host, _state->port, _state->token);
}

const std::filesystem::path& BrowserWindow::upload_dir() const {
  return _state->upload_dir;
}

void BrowserWindow::evaluate_js(const std::string& script) {
  auto calls = page_calls_from_script(script);
  if (!calls) {
    logger()->debug("Refused a script that is not a page function call: {}", script.substr(0, 120));
    throw WebViewError("The browser page runs only its page functions");
  }
  std::vector<State::QueuedEvent> queued;
  for (const auto& call : *calls) {
    Json event = Json::object();
    event["function"] = call.function;
    if (call.argument) event["argument"] = *call.argument;
    const bool log_line = call.function == "onLogMessage";
    queued.push_back(
        {sse_event("", event), log_line || call.function == "onOtaProgress", log_line});
  }
  {
    std::lock_guard lock(_state->mutex);
    if (_state->stop) throw WebViewError("The window is closed");
    for (const auto& event : queued) _state->queue_event(event, State::loading_stream);
  }
  _state->changed.notify_all();
}

std::optional<std::vector<std::string>> BrowserWindow::create_file_dialog_impl(
    const std::vector<std::string>& file_types, const std::string&) {
  State& s = *_state;
  auto dialog = std::make_shared<State::Dialog>();
  std::unique_lock lock(s.mutex);
  if (s.stop) throw WebViewError("The window is closed");
  if (s.streams.empty()) throw WebViewError("No page is open to show the file dialog");
  const std::string id = "dialog-" + std::to_string(s.next_dialog++);
  Json request = Json::object();
  request["id"] = id;
  request["file_types"] = file_types;
  request["accept"] = accept_list(file_types);
  request["max_bytes"] = s.browser.max_upload_bytes;
  for (const auto& [stream_id, stream] : s.streams) dialog->shown_on.insert(stream_id);
  s.dialogs[id] = dialog;
  s.queue_event({sse_event("file_dialog", request), false, false}, std::nullopt);
  s.changed.notify_all();

  lock.unlock();
  return dialog->outcome.wait();
}

std::optional<SaveTarget> BrowserWindow::save_file_dialog_impl(const std::string&,
                                                              const std::vector<std::string>&,
                                                              const std::string&) {
  std::lock_guard lock(_state->mutex);
  if (_state->stop) throw WebViewError("The window is closed");
  return SaveTarget{};
}

bool BrowserWindow::may_read_local_file(const std::string& path) const {
  std::lock_guard lock(_state->mutex);
  return _state->uploaded.contains(path);
}

int BrowserWindow::run(bool debug) {
  State& s = *_state;
  s.debug = debug;
  std::atomic<bool> listener_done{false};
  std::thread listener([&s, &listener_done] {
    if (!s.server->listen_after_bind()) logger()->warn("The HTTP server stopped unexpectedly");
    listener_done = true;
  });

  for (;;) {
    if (s.browser.stop_requested && s.browser.stop_requested()) close();
    std::unique_lock lock(s.mutex);
    s.changed.wait_for(lock, POLL_INTERVAL);
    if (s.stop) break;
    if (s.streams.empty() && s.last_stream_gone &&
        Clock::now() - *s.last_stream_gone >= s.browser.close_grace) {
      logger()->debug("No page came back; the window is closed");
      break;
    }
  }

  s.stop_window();
  s.events->fire_closed();
  // stop() only reaches a server that has started listening.
  while (!s.server->is_running() && !listener_done) {
    std::this_thread::sleep_for(POLL_INTERVAL / 100);
  }
  s.server->stop();
  listener.join();
  return 0;
}

void BrowserWindow::close() {
  _state->stop_window();
}

bool BrowserWindow::wait_idle(std::chrono::milliseconds limit) {
  return _state->calls->wait_idle(limit);
}

}  // namespace qiro::app
