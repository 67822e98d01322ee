// Page calls: JSON-RPC 2.0 on POST /rpc, run on the call pool while the request waits for
// the answer or for the window to close.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "window/browser/core.hpp"

namespace qiro::app {
namespace {

using browser::Json;
using browser::logger;
using browser::POLL_INTERVAL;
using browser::refuse;

void set_json(httplib::Response& res, const Json& body, int status = 200) {
  res.status = status;
  res.set_content(jsonrpc::to_text(body), "application/json");
}

}  // namespace

void BrowserWindow::State::serve_rpc(const httplib::Request& req, httplib::Response& res) {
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

bool BrowserWindow::State::is_closing() {
  std::lock_guard lock(mutex);
  return stop;
}

}  // namespace qiro::app
