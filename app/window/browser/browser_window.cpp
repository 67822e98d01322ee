/*
 * Takes the window from a bound socket through serving to teardown, with everything kept in one
 * shared State. The constructor binds, but nothing is served until run() starts the listener
 * thread and waits for a reason to close. evaluate_js turns scripts into queued events and wakes
 * the waiters on `changed`, run() among them. `mutex` guards the stop flag, streams and queues;
 * `files_mutex` guards the launch file and the removal of the private files.
 */
#include "window/browser/browser_window.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/private_dir.hpp"
#include "platform/secure_random.hpp"
#include "qiro/hex.hpp"
#include "window/browser/core.hpp"
#include "window/page_calls.hpp"

namespace qiro::app {
namespace {

using browser::Clock;
using browser::Json;
using browser::logger;
using browser::POLL_INTERVAL;
using browser::sse_event;

constexpr std::size_t TOKEN_BYTES = 16;  // 128 bits

}  // namespace

BrowserWindow::BrowserWindow(WindowOptions, BrowserOptions browser, jsonrpc::MethodHandler handler)
    : _state(std::make_shared<State>()) {
  _state->events = events();
  State& s = *_state;
  s.browser = std::move(browser);
  s.handler = std::move(handler);

  unsigned char secret[TOKEN_BYTES];
  fill_secure_random(secret, sizeof secret);
  // The explicit length keeps zero bytes in the secret; 16 bytes become 32 hex digits.
  s.token = to_hex(std::string_view(reinterpret_cast<const char*>(secret), sizeof secret), {},
                   HexCase::lower);

  std::error_code ec;
  s.web_root = std::filesystem::canonical(s.browser.web_root, ec);
  if (ec) {
    throw std::runtime_error("The page folder " + s.browser.web_root.string() +
                             " cannot be read: " + ec.message());
  }
  s.upload_dir = make_private_temp_dir("qiro-config-");
  s.calls = std::make_unique<CallPool>(s.browser.call_workers, s.browser.call_queue);

  s.set_up_server();

  s.port = s.server->bind_listener(s.browser.listen_address, s.browser.port);
  if (s.port <= 0) {
    // The destructor does not run when the constructor throws, so the upload folder is removed
    // here.
    std::filesystem::remove_all(s.upload_dir, ec);
    throw std::runtime_error("Cannot listen on " + s.browser.listen_address + ":" +
                             std::to_string(s.browser.port));
  }
}

BrowserWindow::~BrowserWindow() {
  close();
  // The order matters: the server that takes page calls stops first, then the pool that runs them
  // goes, and the files they may use go last.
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
  // Repeating this is harmless: an empty pointer and a missing folder are both left alone.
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
  // All events are built before the lock is taken, then queued under one lock, so a failure while
  // building queues none of them.
  std::vector<State::QueuedEvent> queued;
  for (const auto& call : *calls) {
    Json event = Json::object();
    event["function"] = call.function;
    if (call.argument) event["argument"] = *call.argument;
    // The flags mark the events a full stream gives up first, and which of those are log lines:
    // onLogMessage gets true and true, onOtaProgress true and false, others false and false.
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

std::optional<SaveTarget> BrowserWindow::save_file_dialog_impl(const std::string&,
                                                               const std::vector<std::string>&,
                                                               const std::string&) {
  std::lock_guard lock(_state->mutex);
  if (_state->stop) throw WebViewError("The window is closed");
  return SaveTarget{};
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
    // No predicate is needed, since an early wake-up only repeats the checks; the timeout is what
    // gets stop_requested polled.
    s.changed.wait_for(lock, POLL_INTERVAL);
    if (s.stop) break;
    // With the default grace of 10000 ms, a page that reloads within 3 seconds fills `streams`
    // again and the window stays; with no stream back after 10 seconds, the loop ends.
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
    // Watching listener_done as well ends this wait when listening failed and is_running() never
    // turns true.
    std::this_thread::sleep_for(POLL_INTERVAL / 100);
  }
  s.server->stop();
  // The thread holds references to this function's locals, so it must be joined before returning,
  // and only after stop() has ended its blocking listen call.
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
