#include "window/browser/bounded_http_server.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "log.hpp"
#include "platform/connection_io.hpp"
#include "qiro/socket.hpp"

namespace qiro::app {
namespace {

namespace io = connection_io;
using Clock = std::chrono::steady_clock;

auto logger() {
  return module_logger("browser_window");
}

// The most bytes one read takes from a connection.
constexpr std::size_t READ_CHUNK = 16 * 1024;
// A connection refused while it still sends is read and discarded for this long (at most this
// many bytes) before it is closed, so that the peer reads the answer instead of a reset.
constexpr std::chrono::milliseconds DRAIN_TIME{1000};
constexpr std::size_t DRAIN_BYTES = 1024 * 1024;
// Connections the system keeps for the listening thread to accept: a page that opens its
// calls at once must not wait for the system to retry its connections.
constexpr int LISTEN_BACKLOG = 128;
// The longest the poller sleeps without looking at its deadlines.
constexpr int MAX_POLL_MS = 1000;

io::Handle handle_of(socket_t sock) {
  return static_cast<io::Handle>(sock);
}

int milliseconds(time_t sec, time_t usec) {
  return static_cast<int>(sec * 1000 + usec / 1000);
}

std::string plain_answer(int status, const std::string& reason) {
  const std::string body = reason + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: "
         "nosniff\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends a short answer on a connection that has been sent nothing yet: it fits the empty
// send buffer, so the send does not wait.
void send_answer(io::Handle sock, int status, const std::string& reason) {
  const std::string text = plain_answer(status, reason);
  std::size_t sent = 0;
  while (sent < text.size()) {
    const auto n = io::send_some(sock, text.data() + sent, text.size() - sent);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// The method, target and headers of a complete head, for the trust check.
httplib::Request parse_head(const std::string& head) {
  httplib::Request req;
  std::size_t pos = head.find('\n');
  const std::string request_line = head.substr(0, pos);
  const auto space = request_line.find(' ');
  req.method = request_line.substr(0, space);
  if (space != std::string::npos) {
    const auto end = request_line.find(' ', space + 1);
    req.target = request_line.substr(space + 1, end == std::string::npos ? end : end - space - 1);
    req.path = req.target.substr(0, req.target.find('?'));
  }
  while (pos != std::string::npos && pos + 1 < head.size()) {
    const std::size_t start = pos + 1;
    pos = head.find('\n', start);
    std::string line = head.substr(start, pos == std::string::npos ? pos : pos - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t");
    value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
    req.headers.emplace(line.substr(0, colon), std::move(value));
  }
  return req;
}

// A connection as a stream for the library's request handling: the bytes the poller read
// first, then the socket, each read and write within the server's time limits.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(socket_t sock, std::string buffered, int read_ms, int write_ms)
      : _sock(sock), _buffered(std::move(buffered)), _read_ms(read_ms), _write_ms(write_ms) {}

  bool is_readable() const override {
    return _offset < _buffered.size() || io::wait_readable({handle_of(_sock)}, _read_ms)[0];
  }
  bool is_writable() const override { return io::wait_writable(handle_of(_sock), _write_ms); }
  ssize_t read(char* ptr, size_t size) override {
    if (_offset < _buffered.size()) {
      const std::size_t n = std::min(size, _buffered.size() - _offset);
      std::memcpy(ptr, _buffered.data() + _offset, n);
      _offset += n;
      if (_offset == _buffered.size()) {
        _buffered.clear();
        _offset = 0;
      }
      return static_cast<ssize_t>(n);
    }
    if (!io::wait_readable({handle_of(_sock)}, _read_ms)[0]) return -1;
    return static_cast<ssize_t>(io::receive(handle_of(_sock), ptr, size));
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return static_cast<ssize_t>(io::send_some(handle_of(_sock), ptr, size));
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    io::address_of(handle_of(_sock), true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    io::address_of(handle_of(_sock), false, ip, port);
  }
  socket_t socket() const override { return _sock; }

 private:
  socket_t _sock;
  std::string _buffered;
  std::size_t _offset = 0;
  int _read_ms;
  int _write_ms;
};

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

struct BoundedHttpServer::Stages {
  // A connection whose head has not fully arrived, or one refused and being drained.
  struct Pending {
    socket_t sock;
    std::string client;
    std::string data;
    std::size_t line_start = 0;  // where the line being received starts in data
    std::size_t lines = 0;       // complete lines, the request line included
    Clock::time_point deadline;
    std::uint64_t order = 0;  // acceptance order: lower is older
    bool draining = false;
    std::size_t drained = 0;
    bool done = false;  // closed or handed to a worker; removed after the round
  };

  // A request whose head has arrived, waiting for a worker.
  struct Job {
    socket_t sock;
    std::string buffered;
    bool trusted = false;
  };

  BoundedHttpServer& server;
  const HttpServerLimits limits;
  const std::size_t workers;
  const std::size_t untrusted_workers;
  const TrustCheck trusted;

  // Connections admitted and not yet closed, in every stage (the poller admits them).
  std::atomic<std::size_t> open{0};

  // Wakes the poller: a datagram to itself.
  net::Socket wake;
  net::Endpoint wake_address;
  std::mutex inbox_mutex;       // guards inbox and poller_stop
  std::vector<socket_t> inbox;  // accepted, not yet taken by the poller
  bool poller_stop = false;
  std::thread poller;

  std::mutex jobs_mutex;  // guards the job queues, running_untrusted and jobs_stop
  std::condition_variable jobs_changed;
  std::deque<Job> trusted_jobs;
  std::deque<Job> untrusted_jobs;
  std::size_t running_untrusted = 0;
  bool jobs_stop = false;
  std::vector<std::thread> pool;

  Stages(BoundedHttpServer& s, HttpServerLimits l, std::size_t w, std::size_t u, TrustCheck t)
      : server(s),
        limits(l),
        workers(std::max<std::size_t>(w, 1)),
        untrusted_workers(std::min(u, workers - 1)),
        trusted(std::move(t)) {}

  void close(socket_t sock) {
    io::close(handle_of(sock));
    --open;
  }

  // ---- starting and stopping (the listening thread) -------------------------------------

  void start() {
    wake = net::Socket::udp();
    wake.bind("127.0.0.1", 0);
    wake.set_non_blocking();
    wake_address = wake.local_endpoint();
    poller_stop = false;
    jobs_stop = false;
    poller = std::thread([this] { poll_heads(); });
    for (std::size_t i = 0; i < workers; ++i) pool.emplace_back([this] { work(); });
  }

  void stop() {
    {
      std::lock_guard lock(inbox_mutex);
      poller_stop = true;
    }
    wake_poller();
    if (poller.joinable()) poller.join();
    {
      std::lock_guard lock(jobs_mutex);
      jobs_stop = true;
    }
    jobs_changed.notify_all();
    for (auto& t : pool) t.join();
    pool.clear();
    for (auto* queue : {&trusted_jobs, &untrusted_jobs}) {
      for (auto& job : *queue) close(job.sock);
      queue->clear();
    }
    wake.close();
  }

  void accept(socket_t sock) {
    {
      std::lock_guard lock(inbox_mutex);
      inbox.push_back(sock);
    }
    wake_poller();
  }

  void wake_poller() {
    try {
      wake.send_to("w", wake_address);
    } catch (const std::exception&) {
      // The poller looks at its inbox at least once a second anyway.
    }
  }

  // ---- the poller: heads ------------------------------------------------------------------

  void poll_heads() {
    std::vector<Pending> pending;
    std::uint64_t next_order = 0;
    for (;;) {
      std::vector<io::Handle> handles{wake.native_handle()};
      auto timeout = std::chrono::milliseconds(MAX_POLL_MS);
      const auto now = Clock::now();
      for (const auto& p : pending) {
        handles.push_back(handle_of(p.sock));
        timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        p.deadline - now + std::chrono::milliseconds(1)));
      }
      timeout = std::max(timeout, std::chrono::milliseconds(0));
      const auto ready = io::wait_readable(handles, static_cast<int>(timeout.count()));
      if (ready[0]) drain_wake();
      for (std::size_t i = 0; i < pending.size(); ++i) {
        if (ready[i + 1]) on_readable(pending[i]);
      }
      const auto later = Clock::now();
      for (auto& p : pending) {
        if (p.done || later < p.deadline) continue;
        if (p.draining) {
          finish(p);
        } else {
          logger()->debug("Closed a connection from {}: its request head took too long", p.client);
          refuse(p, 408, "Request Timeout");
        }
      }
      std::vector<socket_t> arrived;
      bool stopping = false;
      {
        std::lock_guard lock(inbox_mutex);
        arrived.swap(inbox);
        stopping = poller_stop;
      }
      for (socket_t sock : arrived) admit(pending, sock, next_order++);
      std::erase_if(pending, [](const Pending& p) { return p.done; });
      if (stopping) {
        for (auto& p : pending) finish(p);
        return;
      }
    }
  }

  void drain_wake() {
    try {
      while (wake.recv(16).status == net::RecvStatus::Data) {
      }
    } catch (const std::exception&) {
      // Nothing to take; the inbox is looked at all the same.
    }
  }

  void admit(std::vector<Pending>& pending, socket_t sock, std::uint64_t order) {
    Pending p{sock, "?", {}, 0, 0, Clock::now() + limits.head_deadline, order};
    int port = 0;
    io::address_of(handle_of(sock), true, p.client, port);
    if (open >= limits.max_connections) {
      logger()->debug("Refused a connection from {}: {} are open", p.client,
                      limits.max_connections);
      send_answer(handle_of(sock), 503, "Service Unavailable");
      io::close(handle_of(sock));
      return;
    }
    ++open;
    // Beyond a bound, the oldest connection still without its head makes room.
    auto oldest = [&](auto&& counts) {
      Pending* found = nullptr;
      for (auto& q : pending) {
        if (!q.done && counts(q) && (!found || q.order < found->order)) found = &q;
      }
      return found;
    };
    auto live = [&](auto&& counts) {
      return static_cast<std::size_t>(std::count_if(
          pending.begin(), pending.end(), [&](const Pending& q) { return !q.done && counts(q); }));
    };
    auto same_client = [&](const Pending& q) { return q.client == p.client; };
    auto any = [](const Pending&) { return true; };
    if (live(same_client) >= limits.max_pending_heads_per_client) {
      evict(oldest(same_client));
    }
    if (live(any) >= limits.max_pending_heads) evict(oldest(any));
    pending.push_back(std::move(p));
  }

  void evict(Pending* p) {
    if (!p) return;
    logger()->debug("Closed a connection from {} to make room: too many without a request",
                    p->client);
    finish(*p);
  }

  void finish(Pending& p) {
    close(p.sock);
    p.done = true;
  }

  // Answers a refused head and drains what the peer still sends for a moment.
  void refuse(Pending& p, int status, const std::string& reason) {
    send_answer(handle_of(p.sock), status, reason);
    io::shutdown_send(handle_of(p.sock));
    p.draining = true;
    p.data.clear();
    p.data.shrink_to_fit();
    p.deadline = Clock::now() + DRAIN_TIME;
  }

  void on_readable(Pending& p) {
    if (p.done) return;
    char chunk[READ_CHUNK];
    const auto n = io::receive(handle_of(p.sock), chunk, sizeof chunk);
    if (n <= 0) {
      finish(p);
      return;
    }
    if (p.draining) {
      p.drained += static_cast<std::size_t>(n);
      if (p.drained > DRAIN_BYTES) finish(p);
      return;
    }
    const std::size_t scan_from = p.data.size();
    p.data.append(chunk, static_cast<std::size_t>(n));
    // The head ends at the first empty line ("\r\n") after the request line.
    std::size_t head_end = 0;
    for (auto nl = p.data.find('\n', scan_from); nl != std::string::npos;
         nl = p.data.find('\n', nl + 1)) {
      const bool empty_line = nl + 1 - p.line_start == 2 && p.data[p.line_start] == '\r';
      if (p.lines > 0 && empty_line) {
        head_end = nl + 1;
        break;
      }
      ++p.lines;
      p.line_start = nl + 1;
      if (p.lines - 1 > limits.max_header_lines) break;
    }
    if (p.lines - std::min<std::size_t>(p.lines, 1) > limits.max_header_lines ||
        (head_end == 0 && p.data.size() > limits.max_head_bytes) ||
        head_end > limits.max_head_bytes) {
      logger()->debug("Refused a request from {}: its head is too large", p.client);
      refuse(p, 431, "Request Header Fields Too Large");
      return;
    }
    if (head_end == 0) return;
    Job job{p.sock, std::move(p.data), false};
    job.trusted = trusted && trusted(parse_head(job.buffered.substr(0, head_end)));
    p.done = true;
    submit(std::move(job));
  }

  // ---- the workers ------------------------------------------------------------------------

  void submit(Job job) {
    {
      std::lock_guard lock(jobs_mutex);
      if (job.trusted) {
        trusted_jobs.push_back(std::move(job));
      } else if (untrusted_jobs.size() < limits.max_waiting_untrusted) {
        untrusted_jobs.push_back(std::move(job));
      } else {
        send_answer(handle_of(job.sock), 503, "Service Unavailable");
        close(job.sock);
        return;
      }
    }
    jobs_changed.notify_one();
  }

  void work() {
    std::unique_lock lock(jobs_mutex);
    for (;;) {
      jobs_changed.wait(lock, [&] {
        return jobs_stop || !trusted_jobs.empty() ||
               (!untrusted_jobs.empty() && running_untrusted < untrusted_workers);
      });
      if (jobs_stop) return;
      Job job;
      if (!trusted_jobs.empty()) {
        job = std::move(trusted_jobs.front());
        trusted_jobs.pop_front();
      } else {
        job = std::move(untrusted_jobs.front());
        untrusted_jobs.pop_front();
        ++running_untrusted;
      }
      lock.unlock();
      server.serve(job.sock, std::move(job.buffered));
      close(job.sock);
      lock.lock();
      if (!job.trusted) {
        --running_untrusted;
        jobs_changed.notify_all();
      }
    }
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
  if (bound > 0) io::set_backlog(handle_of(svr_sock_), LISTEN_BACKLOG);
  return bound;
}

bool BoundedHttpServer::process_and_close_socket(socket_t sock) {
  _stages->accept(sock);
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
