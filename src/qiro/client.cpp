// The management connection: connect, background reader, pending responses, send_cmd, close.
#include "qiro/client.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "qiro/socket.hpp"
#include "qiro/time_limit.hpp"
#include "qiro/utf8.hpp"

namespace qiro {
namespace {

using SteadyClock = std::chrono::steady_clock;

SteadyClock::duration seconds_to_duration(double seconds) {
  return steady_duration(seconds);
}

// How long a waiter watches for its answer before it sleeps on the condition, and the reader
// watches the socket after an answer before it blocks in a receive.
constexpr auto ANSWER_WATCH = std::chrono::microseconds(200);

double system_wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Signalled by a reader thread as its last act, so close can wait for it with a limit.
struct ReaderExit {
  std::mutex mutex;
  std::condition_variable cond;
  bool finished = false;  // guarded by mutex

  void signal() {
    std::lock_guard lock(mutex);
    finished = true;
    cond.notify_all();
  }
  bool wait_until(SteadyClock::time_point end) {
    std::unique_lock lock(mutex);
    return cond.wait_until(lock, end, [this] { return finished; });
  }
};

// True on a thread while it files or delivers received frames, so that a log callback that
// sends a request waits for its answer without reading the connection itself.
thread_local bool handling_frames = false;

// What one look at the connection found.
enum class ReadStep { nothing, data, ended };

}  // namespace

// Everything a reader thread touches lives here, owned jointly by the client and by every
// reader, so a reader that outlives close (or the client) never touches freed memory.
// Each connect starts a new generation; a reader serves only its own generation and stops
// filing, logging or changing `running` once the generation has moved on.
struct BridgeClient::Core {
  Core(LogCallback cb, WallClock wall) : log_callback(std::move(cb)), clock(std::move(wall)) {
    if (!clock) clock = system_wall_clock;
  }

  // Serialises connecting and the build-and-send step of every request.
  std::mutex send_lock;

  // Guards sock, generation, reader_thread and reader_exit. Never held while waiting on
  // anything; taken inside send_lock, never around resp_mutex or log_mutex.
  std::mutex state_mutex;
  std::shared_ptr<net::Socket> sock;
  // The socket of a TCP connect under way, shut down by close so that the connect ends now.
  std::shared_ptr<net::Socket> connecting;
  std::uint64_t generation = 0;
  std::thread reader_thread;
  std::thread::id reader_id;
  std::shared_ptr<ReaderExit> reader_exit;

  // Written only with state_mutex held; read without a lock.
  std::atomic<bool> running{false};
  std::atomic<bool> retired{false};  // set once by retire(); never cleared
  std::atomic<std::uint64_t> live_generation{0};

  // A request that expects a reply and has not been answered yet. The unit answers requests
  // once and in order, so each reply belongs to the oldest request of its type still owed
  // one, also when that request has given up: its late reply must not answer a later one.
  struct OwedReply {
    unsigned pkt_type;
    std::uint64_t ticket;
    std::optional<double> gave_up_at;  // wall clock; absent while the request still waits
  };

  // A received reply with the ticket of the request it answers.
  struct FiledReply {
    PendingResponse response;
    std::uint64_t ticket;
  };

  // Guards pending, owed and next_ticket; resp_cond is signalled on every change that a
  // waiter cares about.
  std::mutex resp_mutex;
  std::condition_variable resp_cond;
  std::deque<FiledReply> pending;  // oldest first
  std::deque<OwedReply> owed;      // oldest request first
  std::uint64_t next_ticket = 0;
  // Bumped after every filing; lets a waiter see a new frame without taking resp_mutex.
  std::atomic<std::uint64_t> filed{0};

  // Guards log_callback, buffered_logs and delivering. A reader delivers a line outside it
  // (a callback that blocks must not hold up close or set_log_callback); lines keep their
  // order because one reader delivers them one after the other, and set_log_callback hands
  // buffered lines over with the mutex held, before the reader can deliver the next one.
  // Reentrant so that a callback handed buffered lines may install another or close.
  std::recursive_mutex log_mutex;
  std::condition_variable_any log_idle;  // signalled when a delivery ends
  LogCallback log_callback;
  std::deque<std::string> buffered_logs;
  int delivering = 0;  // readers inside a callback now

  WallClock clock;

  // Who reads the connection. The reader thread does, except while a request's thread has
  // borrowed the reading (a firmware transfer): that thread then reads the connection itself
  // while it waits for an answer, so a stop-and-wait exchange costs no hand-over between
  // threads per answer, and the reader thread sleeps until the reading is given back.
  // read_mutex is held by whoever receives and handles frames; it guards inbound and
  // inbound_generation. Taken before resp_mutex and log_mutex, never inside another mutex.
  std::mutex read_mutex;
  Bytes inbound;  // received bytes of a frame not yet complete
  std::uint64_t inbound_generation = 0;
  // Guards nothing but the reader's sleep on reading_returned: never held while reading, so
  // that close (even from a log callback) can wake a sleeping reader.
  std::mutex lend_mutex;
  std::condition_variable reading_returned;
  // The thread that has borrowed the reading; none while the reader thread reads. Written
  // under lend_mutex.
  std::atomic<std::thread::id> borrower{};

  bool serves(std::uint64_t gen) const { return running.load() && live_generation.load() == gen; }
  bool reading_borrowed() const { return borrower.load() != std::thread::id(); }

  // The reader thread of `gen` sleeps while the reading is borrowed; false once the
  // generation has ended.
  bool await_reading(std::uint64_t gen) {
    std::unique_lock lock(lend_mutex);
    reading_returned.wait(lock, [&] { return !reading_borrowed() || !serves(gen); });
    return serves(gen);
  }

  // Receives what has arrived on `sock` (without waiting) and files or delivers every frame
  // it completes. The caller holds read_mutex. Throws std::system_error from the socket.
  ReadStep read_arrived(std::uint64_t gen, net::Socket& sock) {
    if (!serves(gen)) return ReadStep::ended;
    if (inbound_generation != gen) {
      inbound.clear();
      inbound_generation = gen;
    }
    if (net::poll_readable({&sock}, 0.0).empty()) return ReadStep::nothing;
    const net::RecvResult got = sock.recv(RECV_CHUNK_SIZE);
    if (got.status == net::RecvStatus::Timeout) return ReadStep::nothing;
    if (got.status == net::RecvStatus::EndOfStream) return ReadStep::ended;
    inbound += got.data;
    handling_frames = true;
    try {
      for (Frame& frame : parse_mgmt_frames(inbound)) {
        if (frame.type == PKT_TYPE_LOG_MESSAGE) {
          deliver_log(gen, cut_text(decode_log_text(frame.payload), MAX_LOG_LINE_BYTES));
        } else {
          file_response(gen, std::move(frame));
        }
      }
    } catch (...) {
      handling_frames = false;
      throw;
    }
    handling_frames = false;
    return ReadStep::data;
  }

  // The borrower's wait for an answer: reads the connection on the calling thread until a
  // reply is filed (the count `seen` moves on), `until` passes or the generation ends.
  // Watches the socket briefly before it sleeps in a poll. False when the stream ended or
  // failed: the reading then goes back to the reader thread, which ends the connection as
  // usual.
  bool read_for_answer(std::uint64_t gen, net::Socket& sock, std::uint64_t seen,
                       SteadyClock::time_point until) {
    const auto watch_end = std::min(until, SteadyClock::now() + ANSWER_WATCH);
    std::lock_guard lock(read_mutex);
    try {
      while (filed.load(std::memory_order_acquire) == seen && serves(gen)) {
        const auto now = SteadyClock::now();
        if (now >= until) return true;
        if (now >= watch_end) {
          const double left = std::chrono::duration<double>(until - now).count();
          net::poll_readable({&sock}, std::min(left, WAIT_SLICE));
        }
        const ReadStep step = read_arrived(gen, sock);
        if (step == ReadStep::ended) return !serves(gen);
        if (step == ReadStep::nothing && now < watch_end) std::this_thread::yield();
      }
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  void give_back_reading() {
    {
      std::lock_guard lock(lend_mutex);
      borrower.store(std::thread::id());
    }
    reading_returned.notify_all();
  }

  // The caller holds resp_mutex.
  void prune(double now) {
    const auto stale = [now](double at) { return now - at > PENDING_MAX_AGE; };
    // Every entry is tested (not only the oldest): an injected clock may step back.
    std::erase_if(pending, [&](const FiledReply& f) { return stale(f.response.received_at); });
    while (pending.size() > PENDING_MAX_COUNT) pending.pop_front();
    // A reply owed to a request that gave up is awaited as long as a filed entry would be
    // kept, and only for the newest requests that gave up, as many as entries are kept.
    std::erase_if(owed, [&](const OwedReply& o) { return o.gave_up_at && stale(*o.gave_up_at); });
    auto given_up = static_cast<std::size_t>(
        std::count_if(owed.begin(), owed.end(), [](const OwedReply& o) { return o.gave_up_at; }));
    for (auto it = owed.begin(); given_up > PENDING_MAX_COUNT;) {
      if (it->gave_up_at) {
        it = owed.erase(it);
        --given_up;
      } else {
        ++it;
      }
    }
  }

  // Registers a request about to be sent that expects `pkt_type`. The caller holds
  // resp_mutex, and send_lock so that tickets follow the order of the requests on the wire.
  std::uint64_t expect(unsigned pkt_type) {
    owed.push_back(OwedReply{pkt_type, ++next_ticket, std::nullopt});
    return next_ticket;
  }

  // The caller holds resp_mutex.
  std::deque<OwedReply>::iterator owed_entry(std::uint64_t ticket) {
    return std::find_if(owed.begin(), owed.end(),
                        [ticket](const OwedReply& o) { return o.ticket == ticket; });
  }

  // The reply filed for `ticket`, if it came. The caller holds resp_mutex.
  std::optional<Bytes> take(std::uint64_t ticket) {
    auto it = std::find_if(pending.begin(), pending.end(),
                           [ticket](const FiledReply& f) { return f.ticket == ticket; });
    if (it == pending.end()) return std::nullopt;
    Bytes payload = std::move(it->response.payload);
    pending.erase(it);
    return payload;
  }

  // True while a reply for `ticket` may still come. The caller holds resp_mutex.
  bool awaits(std::uint64_t ticket) { return owed_entry(ticket) != owed.end(); }

  // The request of `ticket` stops waiting; its reply, should it still come, is dropped.
  // The caller holds resp_mutex.
  void give_up(std::uint64_t ticket) {
    auto it = owed_entry(ticket);
    if (it != owed.end()) it->gave_up_at = clock();
  }

  void file_response(std::uint64_t gen, Frame frame) {
    {
      std::lock_guard lock(resp_mutex);
      // close empties the list after moving the generation on; checking under the same
      // mutex keeps a late reader from filing into the list of a newer connection.
      if (live_generation.load() != gen) return;
      double now = clock();
      prune(now);
      const auto type = static_cast<unsigned>(frame.type);
      auto owner = std::find_if(owed.begin(), owed.end(),
                                [type](const OwedReply& o) { return o.pkt_type == type; });
      // A frame that no request awaits answers nothing: a unit replies only when asked, so
      // this is the reply to a request that gave up too long ago, or one sent unasked.
      if (owner == owed.end()) return;
      const std::uint64_t ticket = owner->ticket;
      const bool late = owner->gave_up_at.has_value();
      owed.erase(owner);
      if (late) return;
      pending.push_back(FiledReply{{frame.type, std::move(frame.payload), now}, ticket});
      prune(now);
      filed.fetch_add(1, std::memory_order_release);
    }
    // Woken after the mutex is released, so a waiter does not wake only to block on it.
    resp_cond.notify_all();
  }

  void deliver_log(std::uint64_t gen, std::string text) {
    LogCallback cb;
    {
      std::lock_guard lock(log_mutex);
      if (live_generation.load() != gen) return;
      if (!log_callback) {
        if (buffered_logs.size() >= MAX_BUFFERED_LOG_LINES) {
          buffered_logs.pop_front();
        }
        buffered_logs.push_back(std::move(text));
        return;
      }
      cb = log_callback;
      ++delivering;
    }
    try {
      cb(text);
    } catch (...) {
      // An exception must not end the reader thread (that would end the process).
    }
    {
      std::lock_guard lock(log_mutex);
      --delivering;
    }
    log_idle.notify_all();
  }

  void reader_stopped(std::uint64_t gen) {
    {
      std::lock_guard lock(state_mutex);
      if (generation == gen) running.store(false);
    }
    std::lock_guard lock(resp_mutex);
    resp_cond.notify_all();
  }
};

namespace {

// Counted up before a reader thread starts and down as the last step of its loop.
std::atomic<std::size_t> running_reader_count{0};

void reader_loop(std::shared_ptr<BridgeClient::Core> core, std::shared_ptr<net::Socket> sock,
                 std::uint64_t gen, std::shared_ptr<ReaderExit> exit) {
  // After an answer the reader watches the socket for a moment before it sleeps in a poll:
  // in a stop-and-wait exchange the next answer is then read as it lands rather than after
  // the reader thread wakes up, on every exchange.
  auto watch_end = SteadyClock::time_point::min();
  try {
    while (core->await_reading(gen)) {
      try {
        while (SteadyClock::now() < watch_end && core->serves(gen) && !core->reading_borrowed() &&
               net::poll_readable({sock.get()}, 0.0).empty()) {
          std::this_thread::yield();
        }
        if (core->reading_borrowed() ||
            net::poll_readable({sock.get()}, SOCKET_IO_TIMEOUT).empty()) {
          continue;
        }
        std::lock_guard lock(core->read_mutex);
        // The borrower may have taken what woke the poll.
        if (core->reading_borrowed()) continue;
        const std::uint64_t filed = core->filed.load(std::memory_order_relaxed);
        if (core->read_arrived(gen, *sock) == ReadStep::ended) break;
        if (core->filed.load(std::memory_order_relaxed) != filed) {
          watch_end = SteadyClock::now() + ANSWER_WATCH;
        }
      } catch (const std::system_error&) {
        break;
      }
    }
  } catch (const std::exception&) {
    // Out of memory while handling a frame: stop like on a receive error.
  }
  core->reader_stopped(gen);
  // Release the socket before signalling, so that once close has seen the signal the
  // descriptor is gone (unless close itself still holds it).
  sock.reset();
  exit->signal();
  running_reader_count.fetch_sub(1);
}

}  // namespace

BridgeClient::BridgeClient(std::string host_, int port_, double timeout_, LogCallback log_callback,
                           WallClock clock)
    : host(std::move(host_)),
      port(port_),
      timeout(timeout_),
      core_(std::make_shared<Core>(std::move(log_callback), std::move(clock))) {}

std::size_t BridgeClient::running_readers() noexcept {
  return running_reader_count.load();
}

BridgeClient::~BridgeClient() {
  close();
}

BridgeClient::Scope BridgeClient::enter() {
  if (!has_socket()) connect();
  return Scope(*this);
}

bool BridgeClient::has_socket() const {
  std::lock_guard lock(core_->state_mutex);
  return core_->sock != nullptr;
}

bool BridgeClient::is_connected() const {
  return core_->running.load() && has_socket();
}

void BridgeClient::connect() {
  Core& c = *core_;
  std::lock_guard send(c.send_lock);
  bool held;
  {
    std::lock_guard lock(c.state_mutex);
    held = c.sock != nullptr;
  }
  if (c.running.load() && held) return;
  if (held) close();
  if (c.retired) {
    throw std::system_error(std::make_error_code(std::errc::not_connected),
                            "connection closed for good");
  }
  if (port < 0 || port > 65535) throw InvalidValueError("port must be 0-65535");
  // The resolver stops at a NUL: "127.0.0.1\0.evil.example" would reach 127.0.0.1.
  if (host.find('\0') != std::string::npos) {
    throw InvalidValueError("host must not contain a NUL character");
  }
  // Without a limit a connect to an address where nothing answers would block (with
  // _send_lock held) until the kernel gives up, minutes later.
  if (!(timeout > 0.0) || !std::isfinite(timeout)) {
    throw InvalidValueError("timeout must be a positive, finite number of seconds");
  }

  try {
    auto sock = std::make_shared<net::Socket>(net::Socket::tcp());
    sock->set_no_delay(true);
    {
      // retire() sets the flag before its close takes the mutex: either that close finds
      // this socket, or this test sees the flag.
      std::lock_guard lock(c.state_mutex);
      if (c.retired) {
        throw std::system_error(std::make_error_code(std::errc::not_connected),
                                "connection closed for good");
      }
      c.connecting = sock;
    }
    sock->connect(host, static_cast<std::uint16_t>(port), timeout);
    sock->set_timeouts(SOCKET_IO_TIMEOUT);

    auto exit = std::make_shared<ReaderExit>();
    std::lock_guard lock(c.state_mutex);
    c.connecting.reset();
    if (c.retired) {
      throw std::system_error(std::make_error_code(std::errc::not_connected),
                              "connection closed for good");
    }
    const std::uint64_t gen = ++c.generation;
    c.live_generation.store(gen);
    c.sock = sock;
    c.running.store(true);
    c.reader_exit = exit;
    running_reader_count.fetch_add(1);
    try {
      c.reader_thread = std::thread(reader_loop, core_, sock, gen, exit);
      c.reader_id = c.reader_thread.get_id();
    } catch (...) {
      running_reader_count.fetch_sub(1);
      c.running.store(false);
      throw;
    }
  } catch (const std::system_error&) {
    close();
    throw;
  }
}

void BridgeClient::close() noexcept {
  Core& c = *core_;
  // One bound for the whole wait: the reader's end and a log line it is delivering.
  const auto wait_end = SteadyClock::now() + seconds_to_duration(READER_JOIN_TIMEOUT);
  std::shared_ptr<net::Socket> sock;
  std::thread reader;
  std::thread::id reader_id;
  std::shared_ptr<ReaderExit> exit;
  {
    std::lock_guard lock(c.state_mutex);
    c.running.store(false);
    // Ends the current generation: its reader files, logs and changes nothing from now on.
    c.live_generation.store(++c.generation);
    sock = std::move(c.sock);
    c.sock.reset();
    if (c.connecting) c.connecting->shutdown();
    c.connecting.reset();
    reader = std::move(c.reader_thread);
    reader_id = c.reader_id;
    exit = c.reader_exit;
  }
  // A reader asleep while the reading is borrowed sees its generation has ended (taking the
  // mutex orders this after its test of the predicate).
  std::unique_lock(c.lend_mutex).unlock();
  c.reading_returned.notify_all();
  // Shutting down wakes a reader blocked in its receive; the descriptor itself is released
  // when the last holder (this function or the reader) lets go of it.
  if (sock) sock->shutdown();
  sock.reset();

  // A concurrent close may have taken the thread; every closer still waits for its end.
  const bool on_reader = reader_id == std::this_thread::get_id();
  const bool ended = exit == nullptr || (!on_reader && exit->wait_until(wait_end));
  if (reader.joinable()) {
    if (ended && !on_reader) {
      reader.join();
    } else {
      // The reader holds only shared state and stops at its next pass.
      reader.detach();
    }
  }

  // Wait for a log line being delivered by the ended connection's reader to finish; a
  // callback that blocks past the bound is left to finish on its own. Not from inside a
  // delivery (the reader's, or a transfer's that reads its own answers).
  if (!on_reader && !handling_frames) {
    std::unique_lock lock(c.log_mutex);
    c.log_idle.wait_until(lock, wait_end, [&c] { return c.delivering == 0; });
  }

  // Nothing of the ended connection answers a request on a new one.
  std::lock_guard lock(c.resp_mutex);
  c.pending.clear();
  c.owed.clear();
  c.resp_cond.notify_all();
}

void BridgeClient::retire() noexcept {
  core_->retired = true;
  close();
}

void BridgeClient::set_log_callback(LogCallback cb) {
  Core& c = *core_;
  std::lock_guard lock(c.log_mutex);
  c.log_callback = std::move(cb);
  if (!c.log_callback) return;
  std::deque<std::string> lines = std::move(c.buffered_logs);
  c.buffered_logs.clear();
  LogCallback deliver = c.log_callback;
  for (const std::string& line : lines) deliver(line);
}

std::optional<Bytes> BridgeClient::send_cmd(unsigned pkt_type, std::string_view payload,
                                            std::optional<unsigned> expected_resp,
                                            std::optional<double> wait_timeout) {
  Core& c = *core_;
  if (!c.running.load() || !has_socket()) {
    // A retired client answers nothing, like a connection that dropped.
    if (c.retired) return std::nullopt;
    connect();
  }
  const double wait = wait_timeout.value_or(timeout);

  std::uint64_t ticket = 0;
  std::shared_ptr<net::Socket> sock;
  std::uint64_t gen = 0;
  {
    std::lock_guard send(c.send_lock);
    {
      std::lock_guard lock(c.state_mutex);
      sock = c.sock;
      gen = c.generation;
    }
    if (!sock) return std::nullopt;
    Bytes frame = build_mgmt_frame(pkt_type, payload);
    if (expected_resp) {
      // Before the send, so that the reply cannot come before its request is known.
      std::lock_guard lock(c.resp_mutex);
      ticket = c.expect(*expected_resp);
    }
    try {
      sock->send_all(frame);
    } catch (const std::system_error&) {
      close();
      return std::nullopt;
    }
  }
  if (!expected_resp) return std::nullopt;
  // The thread that borrowed the reading reads its answer itself (not from inside a log
  // callback, which runs while frames are being handled).
  bool reads_itself = !handling_frames && c.borrower.load() == std::this_thread::get_id();

  const auto deadline = SteadyClock::now() + seconds_to_duration(wait);
  std::unique_lock lock(c.resp_mutex);
  // The wait ends early once the request is owed nothing more: its reply was filed, or
  // close forgot the request (the reply cannot come on a new connection).
  while (SteadyClock::now() < deadline && c.running.load() && c.awaits(ticket)) {
    c.prune(c.clock());
    if (auto found = c.take(ticket)) return found;
    auto remaining = deadline - SteadyClock::now();
    if (remaining <= SteadyClock::duration::zero()) break;
    // A unit answers a chunk or a query within tens of microseconds on a LAN: watch for the
    // answer briefly before sleeping, which saves the sleeping thread's wake-up latency on
    // every stop-and-wait exchange. Bounded, then the usual notified wait.
    const std::uint64_t seen = c.filed.load(std::memory_order_acquire);
    lock.unlock();
    if (reads_itself) {
      if (!c.read_for_answer(gen, *sock, seen, deadline)) {
        reads_itself = false;
        c.give_back_reading();
      }
      lock.lock();
      continue;
    }
    const auto watch_end = std::min(deadline, SteadyClock::now() + ANSWER_WATCH);
    while (c.filed.load(std::memory_order_acquire) == seen && c.running.load() &&
           SteadyClock::now() < watch_end) {
      std::this_thread::yield();
    }
    lock.lock();
    if (c.filed.load(std::memory_order_acquire) != seen) continue;
    remaining = deadline - SteadyClock::now();
    if (remaining <= SteadyClock::duration::zero()) break;
    c.resp_cond.wait_for(lock, std::min(remaining, seconds_to_duration(WAIT_SLICE)));
  }
  c.prune(c.clock());
  if (auto found = c.take(ticket)) return found;
  c.give_up(ticket);
  return std::nullopt;
}

BridgeClient::ReadingLoan::ReadingLoan(BridgeClient& client) : core_(client.core_.get()) {
  std::lock_guard lock(core_->lend_mutex);
  held_ = !core_->reading_borrowed();
  if (held_) core_->borrower.store(std::this_thread::get_id());
}

BridgeClient::ReadingLoan::~ReadingLoan() {
  if (held_ && core_->borrower.load() == std::this_thread::get_id()) core_->give_back_reading();
}

bool BridgeClient::ping() {
  send_cmd(PKT_TYPE_BOOT_PING);
  return true;
}

}  // namespace qiro
