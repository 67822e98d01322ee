// The headless window's output: every message is queued as one line for the writer thread,
// which writes them in order, notices a client that stops reading and drops notifications to
// it until it reads again.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/processors.hpp"
#include "window/rpc/core.hpp"

namespace qiro::app {
namespace {

using rpc::Json;
using rpc::logger;
using rpc::to_line;

// Notifications queued for a client that reads more slowly than they come, beyond which new
// ones are dropped: far above any burst a unit's log makes, only a bound on memory.
constexpr std::size_t MAX_QUEUED_NOTIFICATION_BYTES = 64 * 1024 * 1024;
// How long it then tries to break off a write the writer is blocked in, and how often.
constexpr std::chrono::milliseconds WRITER_CANCEL_LIMIT{500};
constexpr std::chrono::milliseconds WRITER_CANCEL_EVERY{20};
// How long the writer watches for the next line before it sleeps until woken: only where a
// processor is to spare. On one or two processors the watching writer takes the processor
// from the threads that make the lines and from the client that reads them (a firmware
// update through this window on two processors took about a tenth longer with it), and
// waking it costs less than that.
std::chrono::microseconds writer_watch() {
  static const std::chrono::microseconds watch{usable_processors() >= 3 ? 200 : 0};
  return watch;
}

}  // namespace

bool RpcWindow::State::write(const Json& msg, bool droppable) {
  return write_text(to_line(msg), droppable);
}

bool RpcWindow::State::write_text(std::string line, bool droppable) {
  if (debug) logger()->debug("-> {}", line.substr(0, line.size() - 1));
  std::uint64_t dropped_now = 0;
  bool stall_seen = false;
  {
    std::lock_guard lock(out_mutex);
    if (out_broken) return false;
    if (out_stop) return true;
    if (droppable && !stalled && out_writing &&
        std::chrono::steady_clock::now() - out_progress >= stall_after) {
      stalled = stall_seen = true;
    }
    if (droppable && (stalled || out_bytes + line.size() > MAX_QUEUED_NOTIFICATION_BYTES)) {
      ++dropped;
      dropped_now = ++dropped_total;
    } else {
      if (droppable) queue_drop_notice();
      queue(std::move(line));
    }
  }
  if (stall_seen) {
    logger()->warn(
        "The client has read nothing for {} ms: notifications to it are dropped "
        "until it reads again",
        stall_after.count());
  }
  if (dropped_now == 0) {
    out_changed.notify_all();
  } else if (dropped_now == 1 || dropped_now % 1000 == 0) {
    logger()->warn("{} messages to the client were dropped: it does not read its output",
                   dropped_now);
  }
  return true;
}

void RpcWindow::State::queue(std::string line) {
  out_bytes += line.size();
  out_queue.push_back(std::move(line));
  out_lines_queued.fetch_add(1, std::memory_order_release);
}

void RpcWindow::State::queue_drop_notice() {
  if (dropped == 0) return;
  Json msg = Json::object();
  msg["jsonrpc"] = "2.0";
  msg["method"] = "notifications_dropped";
  msg["params"] = Json{{"count", dropped}};
  queue(to_line(msg));
  dropped = 0;
}

void RpcWindow::State::progressed() {
  {
    std::lock_guard lock(out_mutex);
    out_progress = std::chrono::steady_clock::now();
    if (!stalled) return;
    stalled = false;
    queue_drop_notice();
  }
  out_changed.notify_all();
}

void RpcWindow::State::start_writer(const std::shared_ptr<State>& self) {
  self->writer = std::thread([self] { self->run_writer(); });
}

void RpcWindow::State::run_writer() {
  std::unique_ptr<BlockedWrite> blocked;
  try {
    blocked = std::make_unique<BlockedWrite>();
  } catch (const std::exception& e) {
    logger()->warn("{}: a write the client does not take cannot be broken off", e.what());
  }
  {
    std::lock_guard lock(out_mutex);
    out_blocked = blocked.get();
  }
  write_queued();
  {
    std::lock_guard lock(out_mutex);
    out_blocked = nullptr;
    out_ended = true;
  }
  out_changed.notify_all();
}

void RpcWindow::State::write_queued() {
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(out_mutex);
      if (!out_stop && out_queue.empty()) {
        // Lines often come close together (a progress notification per firmware chunk):
        // the writer watches for the next one briefly before it sleeps, which saves the
        // caller waking it for every line. Bounded, then the usual notified wait.
        const std::uint64_t seen = out_lines_queued.load(std::memory_order_acquire);
        lock.unlock();
        const auto watch_end = std::chrono::steady_clock::now() + writer_watch();
        while (out_lines_queued.load(std::memory_order_acquire) == seen && !out_abandon &&
               std::chrono::steady_clock::now() < watch_end) {
          std::this_thread::yield();
        }
        lock.lock();
      }
      out_changed.wait(lock, [&] { return out_stop || !out_queue.empty(); });
      if (out_queue.empty()) return;
      line = std::move(out_queue.front());
      out_queue.pop_front();
      out_bytes -= line.size();
      out_writing = true;
      // Only time spent on this line counts towards a stall, not the time with nothing to
      // write.
      if (!stalled) out_progress = std::chrono::steady_clock::now();
    }
    const bool written = write_line(line);
    {
      std::lock_guard lock(out_mutex);
      out_writing = false;
      if (!written) {
        out_broken = true;
        out_queue.clear();
        out_bytes = 0;
      }
    }
    out_changed.notify_all();
    if (!written) return;
  }
}

bool RpcWindow::State::write_line(std::string_view line) {
  while (!line.empty()) {
    const int ready = wait_writable(output_fd, std::chrono::milliseconds(100));
    if (out_abandon) return false;
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const std::ptrdiff_t n =
        write_stream(output_fd, line.data(), std::min<std::size_t>(line.size(), writable_chunk()));
    if (n < 0) {
      if (errno == EAGAIN) continue;
      logger()->debug("Writing to the client failed: {}", std::strerror(errno));
      return false;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
    if (n > 0) progressed();
  }
  return true;
}

void RpcWindow::State::stop_writer(std::chrono::milliseconds grace) {
  bool ended = false;
  {
    std::unique_lock lock(out_mutex);
    out_stop = true;
    out_changed.notify_all();
    out_changed.wait_for(lock, grace, [&] { return out_queue.empty() && !out_writing; });
    out_abandon = true;
    const auto give_up = std::chrono::steady_clock::now() + WRITER_CANCEL_LIMIT;
    while (!out_ended && std::chrono::steady_clock::now() < give_up) {
      if (out_blocked != nullptr) out_blocked->cancel();
      out_changed.wait_for(lock, WRITER_CANCEL_EVERY, [&] { return out_ended; });
    }
    ended = out_ended;
  }
  if (ended) {
    writer.join();
  } else {
    logger()->warn("The client takes no output; leaving without finishing the write");
    writer.detach();
  }
}

}  // namespace qiro::app
