#include "mgmt_server.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "qiro/frames.hpp"

namespace qiro::sim {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Bytes that can never start a frame, written ahead of a reply by the --garbage fault.
const Bytes GARBAGE("\x00\xFF\x13\x37\xA5\x0D\x0A", 7);
constexpr auto SPLIT_PAUSE = 2ms;
// The most queued pieces and bytes written at once.
constexpr std::size_t MAX_BATCH_PIECES = 256;
constexpr std::size_t MAX_BATCH_BYTES = 64 * 1024;
constexpr auto CLOSE_LINGER = 300ms;

std::string type_name(int type) {
  if (const auto* v = PacketType_descriptor()->FindValueByNumber(type)) {
    return v->name().substr(9);  // without "PKT_TYPE_"
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", type);
  return buf;
}

Clock::duration to_duration(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// One management connection. Requests are answered strictly one after the other; writes
// go out in queue order, so a log line never lands inside a reply that is written in pieces.
class MgmtServer::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(MgmtServer& server, tcp::socket socket)
      : server_(server),
        socket_(std::move(socket)),
        reply_timer_(server.io_),
        piece_timer_(server.io_),
        linger_timer_(server.io_) {
    asio::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    const auto local = socket_.local_endpoint(ec);
    if (!ec && local.address().is_v4()) {
      const auto b = local.address().to_v4().to_bytes();
      local_ip_.assign(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      local_ip_.assign(4, '\0');
    }
    const auto remote = socket_.remote_endpoint(ec);
    peer_ =
        ec ? std::string("?") : remote.address().to_string() + ":" + std::to_string(remote.port());
  }

  const std::string& peer() const { return peer_; }

  void start() { read_more(); }

  // Queues one whole frame; `after` runs once it has been written.
  void send(Bytes bytes, std::function<void()> after = {}) {
    if (closing_) return;
    const std::size_t piece = server_.options_.split;
    if (piece == 0 || bytes.size() <= piece) {
      out_.push_back({std::move(bytes), std::move(after)});
    } else {
      for (std::size_t at = 0; at < bytes.size(); at += piece) {
        out_.push_back({bytes.substr(at, piece), {}});
      }
      out_.back().after = std::move(after);
    }
    if (!writing_) write_next();
  }

  // Stops answering, lets the frame being written finish, then half-closes and drains the
  // socket briefly before closing it, so the last reply reaches the peer rather than a reset.
  void close_gracefully() {
    if (closing_) return;
    closing_ = true;
    requests_.clear();
    reply_timer_.cancel();
    if (writing_) {
      // The pieces being written go out; so does the next one when this runs from a write's
      // completion, before the close.
      while (out_.size() > std::max<std::size_t>(in_flight_, 1)) out_.pop_back();
    } else {
      out_.clear();
      finish_close();
    }
  }

  void close_now() {
    closing_ = true;
    if (closed_) return;
    closed_ = true;
    asio::error_code ec;
    socket_.close(ec);
    reply_timer_.cancel();
    piece_timer_.cancel();
    linger_timer_.cancel();
    server_.forget(this);
  }

 private:
  struct Piece {
    Bytes bytes;
    std::function<void()> after;
  };

  void read_more() {
    socket_.async_read_some(asio::buffer(block_),
                            [self = shared_from_this()](asio::error_code ec, std::size_t n) {
                              if (ec) {
                                if (!self->closed_) self->close_now();
                                return;
                              }
                              if (self->closing_) {  // draining before the close
                                self->read_more();
                                return;
                              }
                              self->rx_.append(self->block_.data(), n);
                              for (auto& f : parse_mgmt_frames(self->rx_))
                                self->requests_.push_back(std::move(f));
                              self->process_next();
                              self->read_more();
                            });
  }

  void process_next() {
    while (!processing_ && !closing_ && !requests_.empty()) {
      Frame request = std::move(requests_.front());
      requests_.pop_front();
      Outcome outcome = server_.unit_.handle(request, local_ip_, Clock::now());
      const double delay = reply_delay(request.type, outcome);
      if (delay <= 0.0) {
        deliver(request, std::move(outcome), 0.0);
        continue;
      }
      processing_ = true;
      reply_timer_.expires_after(to_duration(delay));
      reply_timer_.async_wait([self = shared_from_this(), request = std::move(request),
                               outcome = std::move(outcome), delay](asio::error_code ec) mutable {
        self->processing_ = false;
        if (ec || self->closing_) return;
        self->deliver(request, std::move(outcome), delay);
        self->process_next();
      });
    }
  }

  double reply_delay(int request_type, const Outcome& outcome) const {
    const auto& o = server_.options_;
    double delay = o.reply_delay;
    if (auto it = o.delay_by_type.find(request_type); it != o.delay_by_type.end()) {
      delay = it->second;
    } else if (outcome.reply) {
      if (auto r = o.delay_by_type.find(outcome.reply->type); r != o.delay_by_type.end()) {
        delay = r->second;
      }
    }
    if (request_type == PKT_TYPE_OTA_BEGIN) delay += o.ota_erase_delay;
    return delay;
  }

  void deliver(const Frame& request, Outcome outcome, double delay) {
    const auto& o = server_.options_;
    const bool silenced =
        o.silent.count(request.type) || (outcome.reply && o.silent.count(outcome.reply->type));
    std::string line = peer_ + " " + type_name(request.type) + " (" +
                       std::to_string(request.payload.size()) + " bytes): " + outcome.note;
    if (outcome.reply && !silenced) {
      line += " -> " + type_name(outcome.reply->type);
      if (delay > 0.0) line += " after " + std::to_string(delay) + " s";
    } else {
      line += silenced ? " -> not answered (silenced)" : " -> no answer";
    }
    server_.log_.line(line);

    if (outcome.reply && !silenced) {
      Bytes bytes = build_mgmt_frame(outcome.reply->type, outcome.reply->payload);
      if (o.stray_sof) bytes.insert(bytes.begin(), static_cast<char>(0x55));
      if (o.garbage) bytes.insert(0, GARBAGE);
      send(std::move(bytes));
    }
    for (const auto& text : outcome.logs) server_.push_log(text);

    std::function<void()> then;
    if (outcome.reboot) {
      // A unit that has acknowledged a restart takes no new connection: the port closes now,
      // and the connections close once the acknowledgement has been written.
      asio::error_code ignored;
      server_.acceptor_.close(ignored);
      then = [server = &server_, reason = *outcome.reboot] { server->reboot(reason); };
    } else if (outcome.drop_connection) {
      then = [self = shared_from_this()] { self->close_gracefully(); };
    }
    if (then) send(Bytes(), std::move(then));
  }

  // Writes the front piece; without --split also the pieces queued behind it, in one
  // write, up to and including the first that has something to run once it is written. A
  // log flood thus costs one write per batch instead of one per line, where each write is
  // dear (under wine every socket call goes through its server, which otherwise falls
  // behind 5000 lines a second and lets the queue, and every reply in it, grow late).
  void write_next() {
    while (!out_.empty() && out_.front().bytes.empty()) {
      auto after = std::move(out_.front().after);
      out_.pop_front();
      if (after) after();
    }
    if (out_.empty()) {
      writing_ = false;
      if (closing_ && !closed_) finish_close();
      return;
    }
    writing_ = true;
    std::vector<asio::const_buffer> batch;
    std::size_t batch_bytes = 0;
    for (const Piece& piece : out_) {
      if (piece.bytes.empty()) break;
      if (!batch.empty() && (server_.options_.split != 0 || batch.size() == MAX_BATCH_PIECES ||
                             batch_bytes + piece.bytes.size() > MAX_BATCH_BYTES)) {
        break;
      }
      batch.push_back(asio::buffer(piece.bytes));
      batch_bytes += piece.bytes.size();
      if (piece.after) break;
    }
    in_flight_ = batch.size();
    asio::async_write(socket_, batch,
                      [self = shared_from_this()](asio::error_code ec, std::size_t) {
                        if (ec) {
                          self->writing_ = false;
                          self->close_now();
                          return;
                        }
                        // Only the last piece of a batch can have something to run.
                        for (; self->in_flight_ > 1; --self->in_flight_) self->out_.pop_front();
                        self->in_flight_ = 0;
                        auto after = std::move(self->out_.front().after);
                        self->out_.pop_front();
                        if (after) after();
                        if (self->server_.options_.split == 0 || self->out_.empty()) {
                          self->write_next();
                          return;
                        }
                        self->piece_timer_.expires_after(SPLIT_PAUSE);
                        self->piece_timer_.async_wait([self](asio::error_code e) {
                          if (e) {
                            self->writing_ = false;
                            return;
                          }
                          self->write_next();
                        });
                      });
  }

  void finish_close() {
    if (closed_ || linger_started_) return;
    linger_started_ = true;
    asio::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    linger_timer_.expires_after(CLOSE_LINGER);
    linger_timer_.async_wait([self = shared_from_this()](asio::error_code) { self->close_now(); });
  }

  MgmtServer& server_;
  tcp::socket socket_;
  std::array<char, 8192> block_{};
  Bytes rx_;
  std::deque<Frame> requests_;
  bool processing_ = false;  // a delayed reply is pending; later requests wait for it
  std::deque<Piece> out_;
  std::size_t in_flight_ = 0;  // pieces at the front of out_ in the write under way
  bool writing_ = false;
  bool closing_ = false;
  bool linger_started_ = false;
  bool closed_ = false;
  asio::steady_timer reply_timer_;
  asio::steady_timer piece_timer_;
  asio::steady_timer linger_timer_;
  Bytes local_ip_;
  std::string peer_;
};

MgmtServer::MgmtServer(asio::io_context& io, UnitModel& unit, const SimOptions& options,
                       RequestLog& log)
    : io_(io),
      unit_(unit),
      options_(options),
      log_(log),
      acceptor_(io),
      reboot_timer_(io),
      heartbeat_timer_(io) {}

MgmtServer::~MgmtServer() {
  stop();
}

void MgmtServer::start(const tcp::endpoint& endpoint) {
  endpoint_ = endpoint;
  open_acceptor();
  schedule_heartbeat();
}

void MgmtServer::open_acceptor() {
  acceptor_.open(endpoint_.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint_);
  acceptor_.listen();
  endpoint_ = acceptor_.local_endpoint();
  accept_next();
}

void MgmtServer::accept_next() {
  acceptor_.async_accept([this](asio::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec != asio::error::operation_aborted && acceptor_.is_open()) accept_next();
      return;
    }
    auto session = std::make_shared<Session>(*this, std::move(socket));
    log_.line("connection from " + session->peer());
    sessions_.insert(session);
    session->start();
    accept_next();
  });
}

void MgmtServer::forget(Session* session) {
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->get() == session) {
      log_.line("connection from " + session->peer() + " closed");
      sessions_.erase(it);
      return;
    }
  }
}

void MgmtServer::push_log(const std::string& line) {
  const Bytes frame = build_mgmt_frame(PKT_TYPE_LOG_MESSAGE, line);
  // Copy: a failing write may remove a session from the set.
  auto sessions = sessions_;
  for (const auto& s : sessions) s->send(frame);
}

void MgmtServer::reboot(int boot_reason) {
  if (rebooting_ || stopped_) return;
  rebooting_ = true;
  log_.line("rebooting: connections closed, port refused for " +
            std::to_string(options_.reboot_delay) + " s");
  asio::error_code ec;
  acceptor_.close(ec);
  auto sessions = sessions_;
  for (const auto& s : sessions) s->close_gracefully();
  reboot_timer_.expires_after(to_duration(options_.reboot_delay));
  reboot_timer_.async_wait([this, boot_reason](asio::error_code e) {
    if (e || stopped_) return;
    unit_.boot(boot_reason, Clock::now());
    const auto* name = BootReason_descriptor()->FindValueByNumber(boot_reason);
    log_.line("up again (boot reason " + (name ? name->name() : std::to_string(boot_reason)) + ")");
    reopen_after_reboot();
  });
}

void MgmtServer::reopen_after_reboot() {
  try {
    open_acceptor();
    rebooting_ = false;
  } catch (const std::system_error& err) {
    // Another socket may hold the port for a moment; try again shortly.
    log_.line(std::string("re-binding the management port failed: ") + err.what());
    asio::error_code ignored;
    acceptor_.close(ignored);
    reboot_timer_.expires_after(std::chrono::milliseconds(100));
    reboot_timer_.async_wait([this](asio::error_code e) {
      if (!e && !stopped_) reopen_after_reboot();
    });
  }
}

// With nobody connected, a simulator flooding its log looks this often whether someone came,
// instead of waking at the flood's rate for lines nobody hears.
constexpr std::chrono::milliseconds IDLE_FLOOD_CHECK{50};

void MgmtServer::schedule_heartbeat() {
  if (options_.log_interval <= 0.0) return;
  // Lines follow a fixed timeline, not "interval after the last wake-up": a short interval
  // (a log flood) then keeps its nominal rate even though each wake-up comes late.
  const auto interval = to_duration(options_.log_interval);
  const auto now = asio::steady_timer::clock_type::now();
  if (sessions_.empty() && interval < IDLE_FLOOD_CHECK) {
    next_heartbeat_ = {};  // the timeline starts again when someone listens
    heartbeat_timer_.expires_after(IDLE_FLOOD_CHECK);
    heartbeat_timer_.async_wait([this](asio::error_code ec) {
      if (!ec && !stopped_) schedule_heartbeat();
    });
    return;
  }
  if (next_heartbeat_ == asio::steady_timer::time_point{} || next_heartbeat_ < now - std::chrono::seconds(1)) {
    next_heartbeat_ = now;
  }
  next_heartbeat_ += interval;
  heartbeat_timer_.expires_at(next_heartbeat_);
  heartbeat_timer_.async_wait([this, interval](asio::error_code ec) {
    if (ec || stopped_) return;
    // Catch up with the lines that fell due while this wake-up was late, a bounded number
    // at a time.
    const auto due = asio::steady_timer::clock_type::now();
    int burst = 0;
    do {
      if (!rebooting_ && !sessions_.empty()) push_log(unit_.heartbeat(Clock::now()));
      if (next_heartbeat_ + interval > due) break;
      next_heartbeat_ += interval;
    } while (++burst < 1000);
    schedule_heartbeat();
  });
}

void MgmtServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  asio::error_code ec;
  acceptor_.close(ec);
  reboot_timer_.cancel();
  heartbeat_timer_.cancel();
  auto sessions = sessions_;
  for (const auto& s : sessions) s->close_now();
  sessions_.clear();
}

}  // namespace qiro::sim
