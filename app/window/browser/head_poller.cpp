#include "window/browser/head_poller.hpp"

#include <algorithm>
#include <exception>

#include "log.hpp"
#include "window/browser/request_head.hpp"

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
// The longest the poller sleeps without looking at its deadlines.
constexpr int MAX_POLL_MS = 1000;

}  // namespace

// A connection whose head has not fully arrived, or one refused and being drained.
struct HeadPoller::Pending {
  socket_t sock;
  std::string client;
  HeadScanner head;
  Clock::time_point deadline;
  std::uint64_t order = 0;  // acceptance order: lower is older
  bool draining = false;
  std::size_t drained = 0;
  bool done = false;  // closed or handed on; removed after the round
};

void HeadPoller::start() {
  _wake = net::Socket::udp();
  _wake.bind("127.0.0.1", 0);
  _wake.set_non_blocking();
  _wake_address = _wake.local_endpoint();
  _stop = false;
  _thread = std::thread([this] { poll(); });
}

void HeadPoller::stop() {
  {
    std::lock_guard lock(_inbox_mutex);
    _stop = true;
  }
  wake();
  if (_thread.joinable()) _thread.join();
  _wake.close();
}

void HeadPoller::accept(socket_t sock) {
  {
    std::lock_guard lock(_inbox_mutex);
    _inbox.push_back(sock);
  }
  wake();
}

void HeadPoller::wake() {
  try {
    _wake.send_to("w", _wake_address);
  } catch (const std::exception&) {
    // The poller looks at its inbox at least once a second anyway.
  }
}

void HeadPoller::poll() {
  std::vector<Pending> pending;
  std::uint64_t next_order = 0;
  for (;;) {
    std::vector<io::Handle> handles{_wake.native_handle()};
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
      std::lock_guard lock(_inbox_mutex);
      arrived.swap(_inbox);
      stopping = _stop;
    }
    for (socket_t sock : arrived) admit(pending, sock, next_order++);
    std::erase_if(pending, [](const Pending& p) { return p.done; });
    if (stopping) {
      for (auto& p : pending) finish(p);
      return;
    }
  }
}

void HeadPoller::drain_wake() {
  try {
    while (_wake.recv(16).status == net::RecvStatus::Data) {
    }
  } catch (const std::exception&) {
    // Nothing to take; the inbox is looked at all the same.
  }
}

void HeadPoller::admit(std::vector<Pending>& pending, socket_t sock, std::uint64_t order) {
  Pending p{sock, "?", HeadScanner(_limits.max_head_bytes, _limits.max_header_lines),
            Clock::now() + _limits.head_deadline, order};
  int port = 0;
  io::address_of(handle_of(sock), true, p.client, port);
  if (_open.count() >= _limits.max_connections) {
    logger()->debug("Refused a connection from {}: {} are open", p.client, _limits.max_connections);
    send_plain_answer(sock, 503, "Service Unavailable");
    io::close(handle_of(sock));
    return;
  }
  _open.admitted();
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
  if (live(same_client) >= _limits.max_pending_heads_per_client) {
    evict(oldest(same_client));
  }
  if (live(any) >= _limits.max_pending_heads) evict(oldest(any));
  pending.push_back(std::move(p));
}

void HeadPoller::evict(Pending* p) {
  if (!p) return;
  logger()->debug("Closed a connection from {} to make room: too many without a request",
                  p->client);
  finish(*p);
}

void HeadPoller::finish(Pending& p) {
  _open.close(p.sock);
  p.done = true;
}

// Answers a refused head and drains what the peer still sends for a moment.
void HeadPoller::refuse(Pending& p, int status, const std::string& reason) {
  send_plain_answer(p.sock, status, reason);
  io::shutdown_send(handle_of(p.sock));
  p.draining = true;
  p.head.discard();
  p.deadline = Clock::now() + DRAIN_TIME;
}

void HeadPoller::on_readable(Pending& p) {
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
  switch (p.head.append(chunk, static_cast<std::size_t>(n))) {
    case HeadScanner::Progress::Incomplete:
      return;
    case HeadScanner::Progress::TooLarge:
      logger()->debug("Refused a request from {}: its head is too large", p.client);
      refuse(p, 431, "Request Header Fields Too Large");
      return;
    case HeadScanner::Progress::Complete:
      p.done = true;
      _on_head(p.sock, std::move(p.head.data()), p.head.head_end());
      return;
  }
}

}  // namespace qiro::app
