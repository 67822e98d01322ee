// BrowserWindow: the window backend that serves the page over HTTP to the user's own web
// browser. Page calls arrive as JSON-RPC 2.0 on POST /rpc, notifications leave as page-function
// events on a Server-Sent Events stream (GET /events), the file dialog is a request to the page
// answered by an upload. The page's files are public; every call, event stream and upload must
// carry the run's access token in a header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qiro/firmware_limits.hpp"

#include "window/browser/browser_access.hpp"
#include "window/browser/http_server_limits.hpp"
#include "window/jsonrpc.hpp"
#include "window/window_events.hpp"

namespace qiro::app {

struct BrowserOptions {
  // Address to listen on; a loopback address unless the user asks for another.
  std::string listen_address = "127.0.0.1";
  int port = 0;  // 0: an ephemeral port
  // The folder of the page; only files inside it are served.
  std::filesystem::path web_root;
  // Once the last page has gone, how long to wait for one to come back (a reload) before the
  // window counts as closed.
  std::chrono::milliseconds close_grace{10000};
  // How often an idle event stream is written to, which is also how soon a vanished page is
  // noticed.
  std::chrono::milliseconds heartbeat{1000};
  std::size_t max_event_streams = 4;
  // Per stream, in events and in bytes: beyond either, the oldest log lines and progress
  // events go first and the page is told how much it missed.
  std::size_t max_queued_events = 10000;
  std::size_t max_queued_bytes = 4 * 1024 * 1024;
  std::size_t max_request_bytes = jsonrpc::MAX_REQUEST_BYTES;
  // The largest firmware image accepted, as for images from the update service.
  std::uint64_t max_upload_bytes = qiro::MAX_FIRMWARE_IMAGE_BYTES;
  // Page calls run on a bounded pool: this many at once, this many more waiting.
  std::size_t call_workers = 16;
  std::size_t call_queue = 16;
  // What a client may hold before its request is checked: head size, lines and deadline,
  // connections in all and per client.
  HttpServerLimits http_limits;
  // Polled while the window runs; true ends it as if the page had closed (Ctrl+C).
  std::function<bool()> stop_requested;
};

class BrowserWindow : public EventedWindow {
 public:
  // Binds the listening socket (std::runtime_error when it cannot) and makes the token. The
  // user's browser decides the title and size: the options are not used.
  BrowserWindow(WindowOptions options, BrowserOptions browser, jsonrpc::MethodHandler handler);
  ~BrowserWindow() override;
  BrowserWindow(const BrowserWindow&) = delete;
  BrowserWindow& operator=(const BrowserWindow&) = delete;

  // The bound port and the address to open, the token in its fragment (which a browser
  // never sends to a server).
  int port() const;
  std::string url() const;

  void evaluate_js(const std::string& script) override;
  // Only the files that pages uploaded to answer a file dialog of this window: any other path
  // would let whoever reaches the page have any file of the user's streamed to a unit.
  bool may_read_local_file(const std::string& path) const override;

  // Serves until the window closes: the last page gone for the grace period, or a stop
  // request. Fires the closed event, stops the server and returns 0.
  int run(bool debug) override;

  // Asks run() to end (from any thread).
  void close();

  // Waits until no page call is running any more, at most `limit`; true when idle.
  bool wait_idle(std::chrono::milliseconds limit);

  // The upload folder of this run (removed with the window).
  const std::filesystem::path& upload_dir() const;

  // Keeps the launch file the browser was started on (a browser may read it late) until the
  // window's private files go.
  void adopt_launch_file(std::unique_ptr<LaunchFile> launch);
  // The upload folder, with the images pages uploaded, and the launch file.
  void remove_private_files() override;

  struct State;

 protected:
  // The page's own dialog, in the page's language: the title given here is not used.
  std::optional<std::vector<std::string>> create_file_dialog_impl(
      const std::vector<std::string>& file_types, const std::string& title) override;
  // The user's browser saves files itself, in its own download folder or where it asks:
  // the answer tells the page to offer the content as a download.
  std::optional<SaveTarget> save_file_dialog_impl(const std::string& default_name,
                                                  const std::vector<std::string>& file_types,
                                                  const std::string& title) override;

 private:
  std::shared_ptr<State> _state;
};

}  // namespace qiro::app
