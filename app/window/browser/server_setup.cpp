// The window's HTTP server: its workers and socket bounds, the headers of every answer, the
// access checks before any handler, and each path's route to the part that serves it.
#include <algorithm>

#include "window/browser/core.hpp"
#include "window/browser/static_files.hpp"

namespace qiro::app {

namespace {

using browser::refuse;

// Socket timeouts of the server once a request's head has arrived; a stalled client holds a
// worker at most this long per read or write.
constexpr std::chrono::seconds READ_TIMEOUT{5};
constexpr std::chrono::seconds WRITE_TIMEOUT{5};
// Workers kept beyond the event streams and the page calls, for page files and uploads, so
// that a file dialog can always be answered while calls wait for it. Requests without the
// token may take only this many workers at once, which leaves the rest to the page.
constexpr std::size_t SPARE_WORKERS = 8;

}  // namespace

void BrowserWindow::State::set_up_server() {
  State* st = this;
  const std::size_t workers =
      browser.max_event_streams + browser.call_workers + browser.call_queue + SPARE_WORKERS;
  server = std::make_unique<BoundedHttpServer>(
      browser.http_limits, workers, SPARE_WORKERS,
      [st](const httplib::Request& head) { return st->token_in(head); });
  httplib::Server& http = *server;
  // One request per connection (the server closes each after its answer): an idle kept-alive
  // connection would hold a worker, and a refused request's unread body must not be taken
  // for the next request.
  http.set_read_timeout(READ_TIMEOUT);
  http.set_write_timeout(WRITE_TIMEOUT);
  http.set_payload_max_length(
      static_cast<std::size_t>(std::max<std::uint64_t>(browser.max_upload_bytes, 1)));
  http.set_default_headers({
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
  });
  add_routes();
}

void BrowserWindow::State::add_routes() {
  State* st = this;
  httplib::Server& server = *this->server;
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
}

}  // namespace qiro::app
