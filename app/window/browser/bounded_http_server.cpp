#include "window/browser/bounded_http_server.hpp"

#include <exception>

#include "log.hpp"
#include "platform/connection_io.hpp"
#include "window/browser/head_poller.hpp"
#include "window/browser/request_head.hpp"
#include "window/browser/request_workers.hpp"

namespace qiro::app {
namespace {

auto logger() {
  return module_logger("browser_window");
}

// Connections the system keeps for the listening thread to accept: a page that opens its
// calls at once must not wait for the system to retry its connections.
constexpr int LISTEN_BACKLOG = 128;

int milliseconds(time_t sec, time_t usec) {
  return static_cast<int>(sec * 1000 + usec / 1000);
}

// Hands the listening thread's accepted connections on at once: the stages behind it bound
// and queue them.
class ImmediateQueue : public httplib::TaskQueue {
 public:
  explicit ImmediateQueue(std::function<void()> on_shutdown)
      : _on_shutdown(std::move(on_shutdown)) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { _on_shutdown(); }

 private:
  std::function<void()> _on_shutdown;
};

}  // namespace

// The listening thread hands each accepted connection to the head poller, which hands each
// complete head, with its trust decided, to the workers.
struct BoundedHttpServer::Stages {
  OpenConnections open;
  RequestWorkers workers;
  HeadPoller heads;

  Stages(BoundedHttpServer& server, const HttpServerLimits& limits, std::size_t worker_count,
         std::size_t untrusted_workers, TrustCheck trusted)
      : workers(worker_count, untrusted_workers, limits.max_waiting_untrusted, open,
                [server = &server](socket_t sock, std::string buffered) {
                  server->serve(sock, std::move(buffered));
                }),
        heads(limits, open,
              [this, trusted = std::move(trusted)](socket_t sock, std::string buffered,
                                                   std::size_t head_end) {
                const bool trust = trusted && trusted(parse_head(buffered.substr(0, head_end)));
                workers.submit(sock, std::move(buffered), trust);
              }) {}

  void start() {
    heads.start();
    workers.start();
  }

  void stop() {
    heads.stop();
    workers.stop();
  }
};

BoundedHttpServer::BoundedHttpServer(HttpServerLimits limits, std::size_t workers,
                                     std::size_t untrusted_workers, TrustCheck trusted)
    : _stages(
          std::make_unique<Stages>(*this, limits, workers, untrusted_workers, std::move(trusted))) {
  new_task_queue = [this] {
    _stages->start();
    return new ImmediateQueue([this] { _stages->stop(); });
  };
  // A handler's failure is logged, and the page gets a plain 500 without its text, which
  // may name files or internal state.
  set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr failure) {
        std::string what = "an unknown exception";
        try {
          if (failure) std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        logger()->debug("{} {} failed: {}", req.method, req.path, what);
        res.status = 500;
        res.set_content("Internal Server Error\n", "text/plain; charset=utf-8");
      });
  set_error_handler(HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
    if (res.body.empty()) {
      res.set_content("Error " + std::to_string(res.status) + "\n", "text/plain; charset=utf-8");
    }
    logger()->debug("{} {} answered {}", req.method, req.path, res.status);
    return HandlerResponse::Handled;
  }));
  set_logger([](const httplib::Request& req, const httplib::Response& res) {
    logger()->trace("{} {} -> {}", req.method, req.path, res.status);
  });
}

BoundedHttpServer::~BoundedHttpServer() = default;

int BoundedHttpServer::bind_listener(const std::string& host, int port) {
  const int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
  if (bound > 0) connection_io::set_backlog(handle_of(svr_sock_), LISTEN_BACKLOG);
  return bound;
}

bool BoundedHttpServer::process_and_close_socket(socket_t sock) {
  _stages->heads.accept(sock);
  return true;
}

void BoundedHttpServer::serve(socket_t sock, std::string buffered) {
  ConnectionStream stream(sock, std::move(buffered),
                          milliseconds(read_timeout_sec_, read_timeout_usec_),
                          milliseconds(write_timeout_sec_, write_timeout_usec_));
  bool closed = false;
  process_request(stream, true, closed, nullptr);
}

}  // namespace qiro::app
