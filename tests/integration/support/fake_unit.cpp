/*
 * One thread runs serve(), which accepts connections, records the frames they send and schedules
 * the replies that answer_for() chooses. The test's thread changes the answers and reads the
 * records through methods that share _lock with it, and waits on _changed for progress.
 * Connections and scheduled replies belong to the serving thread alone and need no lock. Most
 * settings are read when a request arrives, whereas holds are checked again on each pass.
 */
#include "integration/support/fake_unit.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "qiro/ipv4.hpp"
#include "support/hex.hpp"

namespace qiro::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A failed send does not stop the serving thread, and serve() still counts the reply as written.
void write_all(net::Socket& socket, std::string_view bytes) {
  try {
    socket.send_all(bytes);
  } catch (const std::system_error&) {
    // The peer went away; the test sees it as a missing answer.
  }
}

}  // namespace

qiro::StatusResponse normal_status() {
  qiro::StatusResponse s;
  s.set_joined(true);
  s.set_channel(15);
  s.set_pan_id(0x1A2B);
  s.set_active_role(qiro::ROLE_ROUTER);
  s.set_network_state(qiro::NET_STATE_JOINED);
  s.set_boot_reason(qiro::BOOT_REASON_POWER_ON);
  s.set_ezsp_connected(true);
  // One byte for each part of the version: 0x000905 is 0.9.5.
  s.set_proto_version(0x000905);
  s.set_firmware_version("1.4.0");
  s.set_hostname("qiro-test");
  s.set_board_name("QIRO Test Board");
  return s;
}

// Fields not set here, such as the channel, versions and names, stay as in normal_status().
qiro::StatusResponse recovery_status() {
  qiro::StatusResponse s = normal_status();
  s.set_joined(false);
  s.set_active_role(qiro::ROLE_RECOVERY);
  s.set_network_state(qiro::NET_STATE_RECOVERY);
  s.set_boot_reason(qiro::BOOT_REASON_RECOVERY_FALLBACK);
  return s;
}

qiro::BridgeNvmConfig stored_config(bool tls, bool auth, bool rawmac) {
  qiro::BridgeNvmConfig c;
  c.set_version(1);
  c.set_mode(qiro::MODE_CLIENT);
  c.set_target_port(6601);
  c.set_role(qiro::ROLE_ROUTER);
  c.set_tls_enabled(tls);
  c.set_auth_enabled(auth);
  c.set_rawmac_enabled(rawmac);
  c.set_hostname("qiro-test");
  return c;
}

std::string frame_hex(unsigned type, std::string_view payload) {
  return to_hex(build_mgmt_frame(type, payload));
}

// One accepted stream. The buffer lives as long as the connection, so a frame split over two reads
// can be put together.
struct FakeUnit::Connection {
  net::Socket socket;
  int id = 0;
  Bytes buffer;
  bool closing = false;
};

// A reply waiting for its time. It names its connection by id, not by pointer or index, because
// the vector of connections moves its elements when it grows or is compacted.
struct FakeUnit::Scheduled {
  SteadyClock::time_point due;
  int connection = 0;
  unsigned request_type = 0;
  Bytes bytes;
  bool close = false;
};

FakeUnit::FakeUnit(std::string address) : _host(std::move(address)) {
  _status = normal_status();
  _config = stored_config(false, false, false);

  if (!qiro::parse_ipv4(_host)) {
    throw std::invalid_argument("FakeUnit: not an IPv4 address: " + _host);
  }
  _listener = net::Socket::tcp();
  _listener.set_reuse_address();
  try {
    // Port 0 lets the system choose a free port, which is read back below before the thread
    // starts; port() therefore needs no lock.
    _listener.bind(_host, 0);
    _listener.listen(16);
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "FakeUnit bind " + _host);
  }
  _port = _listener.local_endpoint().port;
  // Started last, when the listener and the default answers are ready. An exception before this
  // point leaves no thread to join.
  _thread = std::thread([this] { serve(); });
}

FakeUnit::~FakeUnit() {
  {
    // The lock is released before the join, since serve() needs it to see _stopping.
    std::lock_guard lock(_lock);
    _stopping = true;
  }
  // A connection of its own wakes the serving thread out of its wait.
  try {
    net::Socket wake = net::Socket::tcp();
    wake.connect(_host, static_cast<std::uint16_t>(_port), 1.0);
  } catch (const std::system_error&) {
    // It still notices within one wait interval.
  }
  if (_thread.joinable()) _thread.join();
}

// Applies to requests handled from now on; a reply already scheduled keeps the bytes it was built
// with.
void FakeUnit::set_status(const qiro::StatusResponse& status) {
  std::lock_guard lock(_lock);
  _status = status;
}

void FakeUnit::set_config(const qiro::BridgeNvmConfig& config) {
  std::lock_guard lock(_lock);
  _config = config;
}

void FakeUnit::set_ack_code(unsigned request_type, int status_code) {
  std::lock_guard lock(_lock);
  _ack_codes[request_type] = status_code;
}

// Takes precedence over the status, the configuration and the ack code of this type, but not over
// silence().
void FakeUnit::set_reply_payload(unsigned request_type, Bytes payload) {
  std::lock_guard lock(_lock);
  _reply_payloads[request_type] = std::move(payload);
}

// The frames are still recorded, so wait_for() sees them. With no reply to attach to, delay(),
// close_after() and log_after() have no effect for this type.
void FakeUnit::silence(unsigned request_type) {
  std::lock_guard lock(_lock);
  _silenced.insert(request_type);
}

void FakeUnit::delay(unsigned request_type, std::chrono::milliseconds delay) {
  std::lock_guard lock(_lock);
  _delays[request_type] = delay;
}

void FakeUnit::close_after(unsigned request_type) {
  std::lock_guard lock(_lock);
  _close_after.insert(request_type);
}

void FakeUnit::log_after(unsigned request_type, std::string line) {
  std::lock_guard lock(_lock);
  _logs_after[request_type] = std::move(line);
}

// Also holds back replies that are scheduled but not yet sent, because serve() compares the set
// with each waiting reply on every pass.
void FakeUnit::hold(unsigned request_type) {
  std::lock_guard lock(_lock);
  _held.insert(request_type);
}

// Does not wake the serving thread, which sees the change on its next pass. A delay keeps running
// during the hold, so a reply whose time has passed goes out then at once.
void FakeUnit::release(unsigned request_type) {
  std::lock_guard lock(_lock);
  _held.erase(request_type);
}

std::vector<FakeUnit::Received> FakeUnit::received() const {
  std::lock_guard lock(_lock);
  return _received;
}

std::vector<std::string> FakeUnit::received_hex() const {
  std::vector<std::string> out;
  // received() returns a copy, so the frames are encoded without holding the lock.
  for (const auto& r : received()) out.push_back(frame_hex(r.frame.type, r.frame.payload));
  return out;
}

// Forgets the records but not the configured answers. A reply still scheduled now is counted in
// _replied once it is written, even though its request came before the clear.
void FakeUnit::clear() {
  std::lock_guard lock(_lock);
  _received.clear();
  _replied.clear();
}

bool FakeUnit::wait_for(unsigned type, std::chrono::milliseconds limit) {
  std::unique_lock lock(_lock);
  // The condition is tested before the first wait, so a frame that came before the call counts
  // too; false means that the limit passed.
  return _changed.wait_for(lock, limit, [&] {
    return std::any_of(_received.begin(), _received.end(),
                       [&](const Received& r) { return r.frame.type == type; });
  });
}

bool FakeUnit::wait_for_reply(unsigned request_type, std::chrono::milliseconds limit) {
  std::unique_lock lock(_lock);
  return _changed.wait_for(lock, limit, [&] { return _replied.count(request_type) > 0; });
}

int FakeUnit::connections_accepted() const {
  std::lock_guard lock(_lock);
  return _accepted;
}

bool FakeUnit::wait_all_closed(std::chrono::milliseconds limit) {
  std::unique_lock lock(_lock);
  // Also true at once when nothing has connected yet, as _open starts at 0.
  return _changed.wait_for(lock, limit, [&] { return _open == 0; });
}

std::optional<Frame> FakeUnit::answer_for(const Frame& frame) {
  // Called with _lock held.
  const unsigned type = frame.type;
  // Silence is tested first, then a fixed payload, then the default for the type.
  if (_silenced.count(type) > 0) return std::nullopt;
  // A fixed payload travels under the type that normally answers the request. This gives even
  // BOOT_PING a reply, as a STATUS_RESP, if a payload is set for it.
  auto reply_type = [](unsigned request) -> std::uint8_t {
    switch (request) {
      case qiro::PKT_TYPE_GET_CONFIG:
        return qiro::PKT_TYPE_CONFIG_RESP;
      case qiro::PKT_TYPE_TELEMETRY_REQ:
        return qiro::PKT_TYPE_TELEMETRY_RESP;
      default:
        return qiro::PKT_TYPE_STATUS_RESP;
    }
  };
  if (auto raw = _reply_payloads.find(type); raw != _reply_payloads.end())
    return Frame{reply_type(type), raw->second};
  switch (type) {
    case qiro::PKT_TYPE_BOOT_PING:
      return std::nullopt;
    case qiro::PKT_TYPE_STATUS_REQ:
      return Frame{qiro::PKT_TYPE_STATUS_RESP, _status.SerializeAsString()};
    case qiro::PKT_TYPE_GET_CONFIG:
      return Frame{qiro::PKT_TYPE_CONFIG_RESP, _config.SerializeAsString()};
    case qiro::PKT_TYPE_TELEMETRY_REQ:
      return Frame{qiro::PKT_TYPE_TELEMETRY_RESP, qiro::TelemetryResponse().SerializeAsString()};
    default: {
      qiro::StatusResponse ack;
      auto code = _ack_codes.find(type);
      ack.set_status_code(
          static_cast<qiro::StatusCode>(code == _ack_codes.end() ? qiro::STATUS_OK : code->second));
      return Frame{qiro::PKT_TYPE_STATUS_RESP, ack.SerializeAsString()};
    }
  }
}

void FakeUnit::serve() {
  std::vector<Connection> conns;
  std::vector<Scheduled> scheduled;
  int next_id = 0;

  // Safe to repeat: a closed socket returns early, so _open drops once per connection. It takes
  // _lock itself, and the caller must not hold it, since std::mutex is not recursive.
  auto close_conn = [&](Connection& c) {
    if (!c.socket.valid()) return;
    c.socket.shutdown();
    c.socket.close();
    std::lock_guard lock(_lock);
    --_open;
    _changed.notify_all();
  };

  for (;;) {
    std::set<unsigned> held;
    {
      std::lock_guard lock(_lock);
      if (_stopping) break;
      // A copy, so that the checks below and the socket writes run without the lock.
      held = _held;
    }
    auto waits = [&](const Scheduled& s) { return held.count(s.request_type) > 0; };
    // Send the replies that are due.
    const auto now = SteadyClock::now();
    for (auto it = scheduled.begin(); it != scheduled.end();) {
      if (it->due > now || waits(*it)) {
        ++it;
        continue;
      }
      auto conn = std::find_if(conns.begin(), conns.end(),
                               [&](const Connection& c) { return c.id == it->connection; });
      // A reply whose connection has gone is dropped without being counted.
      if (conn != conns.end() && conn->socket.valid()) {
        write_all(conn->socket, it->bytes);
        {
          std::lock_guard lock(_lock);
          // Recorded after the write and before any close, so a test woken by wait_for_reply()
          // knows that the send was already attempted.
          _replied.insert(it->request_type);
          _changed.notify_all();
        }
        if (it->close) close_conn(*conn);
      }
      it = scheduled.erase(it);
    }
    // Closed connections must go before the poll list is built, so that each entry there stands
    // for an open socket.
    conns.erase(std::remove_if(conns.begin(), conns.end(),
                               [](const Connection& c) { return !c.socket.valid(); }),
                conns.end());

    // Sleeps up to 200 ms, or less if a reply is due sooner. One due in 49.6 ms is cut to 49 and
    // gets 1 added, giving 50, so the thread does not wake too early; an overdue one gives 0.
    int timeout_ms = 200;
    for (const auto& s : scheduled) {
      // A held reply may be long overdue and would turn the wait into a busy loop.
      if (waits(s)) continue;
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(s.due - now).count();
      timeout_ms = std::clamp(static_cast<int>(wait) + 1, 0, timeout_ms);
    }

    // The listener takes index 0, so the connection at index i of conns is polled at i + 1.
    std::vector<const net::Socket*> polled{&_listener};
    for (const auto& c : conns) polled.push_back(&c.socket);
    std::vector<std::size_t> ready;
    try {
      ready = net::poll_readable(polled, timeout_ms / 1000.0);
    } catch (const std::system_error&) {
      break;
    }
    // Sockets of the connections that are readable, looked up before accepting changes conns.
    std::vector<int> readable_ids;
    for (std::size_t index : ready) {
      if (index > 0) readable_ids.push_back(conns[index - 1].id);
    }
    if (!ready.empty() && ready.front() == 0) {
      try {
        // A failed accept changes neither the counters nor the list, and serving goes on.
        net::Socket accepted = _listener.accept();
        conns.push_back({std::move(accepted), ++next_id, {}, false});
        std::lock_guard lock(_lock);
        ++_accepted;
        ++_open;
        _changed.notify_all();
      } catch (const std::system_error&) {
      }
    }
    for (int id : readable_ids) {
      auto conn =
          std::find_if(conns.begin(), conns.end(), [&](const Connection& c) { return c.id == id; });
      if (conn == conns.end() || !conn->socket.valid()) continue;
      net::RecvResult got;
      try {
        got = conn->socket.recv(1024);
      } catch (const std::system_error&) {
        // A read error, such as a reset by the peer, ends the connection like a normal close, so
        // wait_all_closed() sees it.
        got.status = net::RecvStatus::EndOfStream;
      }
      if (got.status != net::RecvStatus::Data) {
        close_conn(*conn);
        continue;
      }
      const std::string& buf = got.data;
      const std::size_t n = buf.size();
      conn->buffer.append(buf, 0, n);
      for (Frame& frame : parse_mgmt_frames(conn->buffer)) {
        // Recording the frame and choosing its reply happen under one lock, so a change made by
        // the test falls wholly before or after both.
        std::lock_guard lock(_lock);
        _received.push_back({conn->id, frame});
        if (auto reply = answer_for(frame)) {
          auto delay =
              _delays.count(frame.type) ? _delays[frame.type] : std::chrono::milliseconds(0);
          Bytes bytes = build_mgmt_frame(reply->type, reply->payload);
          // Joined to the reply's bytes, so both go out in one write.
          if (auto log = _logs_after.find(frame.type); log != _logs_after.end())
            bytes += build_mgmt_frame(qiro::PKT_TYPE_LOG_MESSAGE, log->second);
          // Even a reply without delay is sent on the next pass, not here. Each has its own due
          // time, so a quick reply can overtake a delayed one to an earlier request.
          scheduled.push_back({SteadyClock::now() + delay, conn->id, frame.type, std::move(bytes),
                               _close_after.count(frame.type) > 0});
        }
        // Also wakes waiters for a frame that gets no reply, because wait_for() looks only at what
        // was received.
        _changed.notify_all();
      }
    }
  }
  // Reached on a stop or a failed poll; replies not yet sent are dropped.
  for (auto& c : conns) close_conn(c);
}

}  // namespace qiro::test
