// The discovery exchange: probe sockets, the blocking scan and the periodic service.
#include "qiro/discovery.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "qiro/exceptions.hpp"
#include "qiro/logging.hpp"
#include "qiro/proto/qiro_management.pb.h"
#include "qiro/socket.hpp"

namespace qiro {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  return module_logger("qiro.discovery");
}

// A probe socket for one interface address, set up for broadcast and bound to an
// ephemeral port; nothing when the platform refuses any step.
std::optional<net::Socket> open_probe_socket(const std::string& interface_address) {
  try {
    net::Socket socket = net::Socket::udp();
    socket.set_broadcast(true);
    socket.set_reuse_address(true);
    socket.disable_udp_connection_reset();
    try {
      socket.set_recv_buffer_size(DISCOVERY_SOCKET_RECV_BUFFER);
    } catch (const std::system_error&) {
      // The default buffer still works for small segments.
    }
    socket.bind(interface_address, 0);
    socket.set_non_blocking(true);
    return socket;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

struct ProbeSocket {
  net::Socket socket;
  std::vector<std::string> targets;
};

std::vector<ProbeSocket> open_probe_sockets(const std::vector<ProbeSource>& sources) {
  std::vector<ProbeSocket> sockets;
  for (const ProbeSource& source : sources) {
    if (auto socket = open_probe_socket(source.interface_address)) {
      sockets.push_back(ProbeSocket{std::move(*socket), source.targets});
    }
  }
  return sockets;
}

std::uint16_t checked_port(int port) {
  if (port < 0 || port > 65535) throw std::invalid_argument("port must be 0-65535");
  return static_cast<std::uint16_t>(port);
}

// Sends the probe from every socket to each of its targets; returns how many sends succeeded.
std::size_t send_sweep(std::vector<ProbeSocket>& sockets, const Bytes& probe, int port) {
  std::size_t sent = 0;
  for (ProbeSocket& entry : sockets) {
    for (const std::string& target : entry.targets) {
      const net::Endpoint to{target, checked_port(port)};
      try {
        entry.socket.send_to(probe, to);
        ++sent;
      } catch (const std::system_error&) {
        // This destination is unreachable from this interface; the others may work.
      }
    }
  }
  return sent;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Ends a blocking scan's account: its duration and what its bounds turned away, which is
// logged. Returns the records found.
std::vector<models::DiscoveredBridge> finish_scan(const DiscoveredUnits& units,
                                                  Clock::time_point start, const char* scan,
                                                  DiscoveryScanStats& st) {
  st.duration = seconds_since(start);
  st.flood = units.flood_report();
  if (!st.flood.empty()) {
    logger()->warn("{} ignored {} announcement(s) beyond its bounds ({} unit(s) per sender, "
                   "{} in all)",
                   scan, st.flood.ignored, st.flood.per_sender_limit, st.flood.unit_limit);
  }
  return units.records();
}

}  // namespace

std::string unit_key(const models::DiscoveredBridge& unit) {
  if (!unit.mac.empty()) return unit.mac;
  if (unit.ip && !unit.ip->empty()) return *unit.ip;
  return unit.from_ip;
}

DiscoveredUnits::DiscoveredUnits(std::size_t per_sender_limit, std::size_t unit_limit) {
  report_.per_sender_limit = per_sender_limit;
  report_.unit_limit = unit_limit;
}

bool DiscoveredUnits::store(models::DiscoveredBridge unit) {
  std::string key = unit_key(unit);
  auto found = index_.find(key);
  if (found != index_.end()) {
    records_[found->second] = std::move(unit);
    return true;
  }
  auto sender = per_sender_.find(unit.from_ip);
  const std::size_t from_sender = sender == per_sender_.end() ? 0 : sender->second;
  if (from_sender >= report_.per_sender_limit) {
    ++report_.ignored;
    note_flooding_sender(unit.from_ip);
    return false;
  }
  if (records_.size() >= report_.unit_limit) {
    ++report_.ignored;
    ++report_.over_unit_limit;
    return false;
  }
  if (sender == per_sender_.end()) {
    per_sender_.emplace(unit.from_ip, 1);
  } else {
    ++sender->second;
  }
  index_.emplace(std::move(key), records_.size());
  records_.push_back(std::move(unit));
  return true;
}

void DiscoveredUnits::note_flooding_sender(const std::string& address) {
  for (FloodedSender& sender : report_.senders) {
    if (sender.address == address) {
      ++sender.ignored;
      return;
    }
  }
  if (report_.senders.size() < DISCOVERY_MAX_REPORTED_SENDERS) {
    report_.senders.push_back(FloodedSender{address, 1});
  } else {
    // Only a sender seen flooding for the first time is counted, and each is kept in
    // per_sender_ (it holds kept units), so the count cannot grow past the unit bound.
    auto& noted = per_sender_[address];
    if (noted == report_.per_sender_limit) {
      ++report_.unlisted_senders;
      ++noted;  // marks it as counted
    }
  }
}

const models::DiscoveredBridge* DiscoveredUnits::find(const std::string& key) const {
  auto found = index_.find(key);
  return found == index_.end() ? nullptr : &records_[found->second];
}

std::vector<ProbeSource> build_target_map(const std::vector<BroadcastTarget>& pairs,
                                          const std::optional<std::string>& target_ip) {
  std::vector<ProbeSource> sources;
  auto entry_for = [&](const std::string& interface_address) -> ProbeSource& {
    for (ProbeSource& source : sources) {
      if (source.interface_address == interface_address) return source;
    }
    return sources.emplace_back(ProbeSource{interface_address, {}});
  };
  const bool unicast = target_ip && !target_ip->empty();
  if (unicast) {
    for (const BroadcastTarget& pair : pairs) entry_for(pair.interface_address);
    entry_for(ANY_IPV4_ADDRESS);
    for (ProbeSource& source : sources) source.targets = {*target_ip};
    return sources;
  }
  for (const BroadcastTarget& pair : pairs) {
    ProbeSource& source = entry_for(pair.interface_address);
    if (std::find(source.targets.begin(), source.targets.end(), pair.target) ==
        source.targets.end()) {
      source.targets.push_back(pair.target);
    }
  }
  return sources;
}

Bytes build_discovery_probe() {
  qiro::DiscoverySearchRequest request;
  request.set_magic(DISC_MAGIC);
  return build_mgmt_frame(qiro::PKT_TYPE_DISC_SEARCH, request.SerializeAsString());
}

std::vector<models::DiscoveredBridge> parse_announcements(std::string_view datagram,
                                                          std::string_view from_ip) {
  // Each datagram stands alone: whatever the parser leaves over is dropped with the buffer.
  Bytes buffer(datagram);
  std::vector<models::DiscoveredBridge> units;
  for (const Frame& frame : parse_mgmt_frames(buffer)) {
    if (frame.type != qiro::PKT_TYPE_DISC_ANNOUNCE) continue;
    try {
      units.push_back(models::DiscoveredBridge::from_payload(frame.payload, from_ip));
    } catch (const InvalidValueError&) {
      // Not one of ours (wrong magic).
    } catch (const DecodeError&) {
      // Not an announcement at all.
    }
  }
  return units;
}

std::vector<models::DiscoveredBridge> discover_sync(double timeout, int port,
                                                    const std::optional<std::string>& target_ip,
                                                    double retry_interval, int max_probes,
                                                    DiscoveryScanStats* stats) {
  DiscoveryScanStats local_stats;
  DiscoveryScanStats& st = stats != nullptr ? *stats : local_stats;
  st = DiscoveryScanStats{};
  // A NaN compares false with every bound, so the scan loop would never end.
  if (!std::isfinite(timeout) || !std::isfinite(retry_interval)) {
    throw std::invalid_argument("timeout and retry_interval must be finite numbers of seconds");
  }

  const bool unicast = target_ip && !target_ip->empty();
  std::vector<ProbeSocket> sockets = open_probe_sockets(
      build_target_map(get_broadcast_addresses(), unicast ? target_ip : std::nullopt));
  st.sockets = sockets.size();
  if (sockets.empty()) return {};

  const Bytes probe = build_discovery_probe();
  st.probes_sent = send_sweep(sockets, probe, port);
  st.sweeps = 1;
  if (st.probes_sent == 0) return {};

  const Clock::time_point start = Clock::now();
  Clock::time_point last_sweep = start;
  int sweeps = 1;
  std::vector<const net::Socket*> polled;
  for (const ProbeSocket& entry : sockets) polled.push_back(&entry.socket);

  DiscoveredUnits units;
  for (;;) {
    const double remaining = timeout - seconds_since(start);
    if (remaining <= 0.0) break;
    if (sweeps < max_probes && seconds_since(last_sweep) >= retry_interval) {
      st.probes_sent += send_sweep(sockets, probe, port);
      ++sweeps;
      last_sweep = Clock::now();
    }
    double wait = remaining;
    if (sweeps < max_probes) {
      const double until_next = retry_interval - seconds_since(last_sweep);
      wait = std::min(remaining, std::max(MIN_DISCOVERY_WAIT, until_next));
    }
    wait = std::max(wait, MIN_DISCOVERY_WAIT);

    std::vector<std::size_t> readable;
    try {
      readable = net::poll_readable(polled, wait);
    } catch (const std::system_error&) {
      break;
    } catch (const std::invalid_argument&) {
      break;
    }
    for (std::size_t index : readable) {
      net::Datagram datagram;
      try {
        datagram = sockets[index].socket.recv_from(DISCOVERY_RECV_SIZE);
      } catch (const std::system_error&) {
        continue;
      }
      if (datagram.status != net::RecvStatus::Data) continue;
      ++st.datagrams;
      st.last_datagram = seconds_since(start);
      if (st.first_datagram < 0.0) st.first_datagram = st.last_datagram;
      for (auto& unit : parse_announcements(datagram.data, datagram.from.ip)) {
        ++st.announcements;
        units.store(std::move(unit));
      }
    }
  }
  st.sweeps = static_cast<std::size_t>(sweeps);
  return finish_scan(units, start, "Discovery", st);
}

namespace {

// Receives what is waiting on a target scan's socket (at most `most` datagrams), storing the
// announcements and noting each sender.
void drain_announcements(net::Socket& socket, std::size_t most, Clock::time_point start,
                         DiscoveredUnits& units, std::unordered_set<std::string>& heard_from,
                         DiscoveryScanStats& st) {
  for (std::size_t i = 0; i < most; ++i) {
    net::Datagram datagram;
    try {
      datagram = socket.recv_from(DISCOVERY_RECV_SIZE);
    } catch (const std::system_error&) {
      return;
    }
    if (datagram.status != net::RecvStatus::Data) return;
    ++st.datagrams;
    st.last_datagram = seconds_since(start);
    if (st.first_datagram < 0.0) st.first_datagram = st.last_datagram;
    heard_from.insert(datagram.from.ip);
    for (auto& unit : parse_announcements(datagram.data, datagram.from.ip)) {
      ++st.announcements;
      units.store(std::move(unit));
    }
  }
}

// A pass of unicast probes: addresses[i] is due `spacing` seconds after addresses[i - 1].
struct ProbePass {
  std::vector<std::string> addresses;
  double begins = 0.0;  // seconds from the scan's start
  double spacing = 0.0;
  std::size_t next = 0;

  bool done() const { return next >= addresses.size(); }
  double due() const { return begins + static_cast<double>(next) * spacing; }
  double ends() const {
    return begins + static_cast<double>(addresses.empty() ? 0 : addresses.size() - 1) * spacing;
  }
};

// The least wait while probes are still due: keeps the sends spread without spinning.
constexpr double MIN_PROBE_WAIT = 0.001;

}  // namespace

std::vector<models::DiscoveredBridge> discover_targets_sync(
    const std::vector<std::string>& addresses, double timeout, int port, double max_rate,
    DiscoveryScanStats* stats) {
  DiscoveryScanStats local_stats;
  DiscoveryScanStats& st = stats != nullptr ? *stats : local_stats;
  st = DiscoveryScanStats{};
  if (!std::isfinite(timeout)) {
    throw std::invalid_argument("timeout must be a finite number of seconds");
  }
  if (!(max_rate > 0.0)) throw std::invalid_argument("max_rate must be positive");
  const net::Endpoint destination{"", checked_port(port)};
  if (addresses.empty()) return {};
  auto socket = open_probe_socket(ANY_IPV4_ADDRESS);
  if (!socket) return {};
  st.sockets = 1;

  const Bytes probe = build_discovery_probe();
  const double least_spacing = 1.0 / max_rate;
  const auto count = static_cast<double>(addresses.size());
  ProbePass pass{addresses, 0.0, std::max(least_spacing, timeout / 2.0 / count)};
  const double deadline = std::max(timeout, pass.ends() + MIN_TARGET_LISTEN);
  st.sweeps = 1;
  bool retry_weighed = false;  // whether the second pass has been considered

  DiscoveredUnits units;
  std::unordered_set<std::string> heard_from;
  std::vector<const net::Socket*> polled{&*socket};
  const Clock::time_point start = Clock::now();
  for (;;) {
    const double now = seconds_since(start);
    if (now >= deadline) break;
    while (!pass.done() && pass.due() <= now) {
      net::Endpoint to = destination;
      to.ip = pass.addresses[pass.next++];
      try {
        socket->send_to(probe, to);
        ++st.probes_sent;
      } catch (const std::system_error&) {
        // No route to this one; the others may still be reached.
      }
    }
    // Once the first pass is out and half the time has gone, the addresses not heard from
    // get one more probe, if that pass fits before the scan ends with time to answer.
    if (pass.done() && !retry_weighed && now >= timeout / 2.0) {
      retry_weighed = true;
      std::vector<std::string> silent;
      for (const std::string& address : addresses) {
        if (!heard_from.contains(address)) silent.push_back(address);
      }
      const double room = deadline - now - MIN_TARGET_LISTEN;
      const auto silent_count = static_cast<double>(silent.size());
      if (!silent.empty() && silent_count * least_spacing <= room) {
        pass = ProbePass{std::move(silent), now, std::max(least_spacing, room / 2.0 / silent_count)};
        st.sweeps = 2;
      }
      continue;
    }
    double wait = deadline - now;
    if (!pass.done()) {
      wait = std::min(wait, pass.due() - now);
    } else if (!retry_weighed) {
      wait = std::min(wait, timeout / 2.0 - now);
    }
    std::vector<std::size_t> readable;
    try {
      readable = net::poll_readable(polled, std::max(wait, MIN_PROBE_WAIT));
    } catch (const std::system_error&) {
      break;
    } catch (const std::invalid_argument&) {
      break;
    }
    // Answers come in bursts while probes go out; take what waits, but not so much that a
    // due probe is held back long.
    if (!readable.empty()) drain_announcements(*socket, 64, start, units, heard_from, st);
  }
  return finish_scan(units, start, "Target scan", st);
}

void DiscoveryProtocol::datagram_received(std::string_view data, std::string_view from_ip) const {
  for (const auto& unit : parse_announcements(data, from_ip)) on_device_found_(unit);
}

// ---- DiscoveryService ------------------------------------------------------------------

namespace {

struct Transport {
  explicit Transport(asio::any_io_executor executor) : socket(std::move(executor)) {}
  asio::ip::udp::socket socket;
  std::vector<asio::ip::udp::endpoint> targets;
};

}  // namespace

// Everything the service's coroutines touch, shared with them so that work still pending
// on the loop when the service goes away ends without touching freed memory. Only the
// loop's thread uses it.
struct DiscoveryService::State {
  int port = DEFAULT_DISC_PORT;
  std::optional<std::string> target_ip;
  DiscoveredUnits devices;
  std::vector<Listener> listeners;
  bool running = false;
  std::vector<std::shared_ptr<Transport>> transports;
  // The probe loop's sleep, and a timer stop() waits on until the loop has ended.
  std::unique_ptr<asio::steady_timer> sleep;
  std::unique_ptr<asio::steady_timer> loop_done;
  bool loop_active = false;

  void on_device(const models::DiscoveredBridge& unit) {
    devices.store(unit);
    notify();
  }

  void notify() {
    const Snapshot snapshot = devices.records();
    const std::vector<Listener> current = listeners;
    for (const Listener& listener : current) {
      try {
        (*listener)(snapshot);
      } catch (const std::exception& e) {
        logger()->error("Error in discovery listener callback: {}", e.what());
      } catch (...) {
        logger()->error("Error in discovery listener callback: {}", "unknown exception");
      }
    }
  }

  void close_transports() {
    for (const auto& transport : transports) {
      std::error_code ignored;
      transport->socket.close(ignored);
    }
    transports.clear();
  }
};

namespace {

// Bytes the service reads from one datagram; announcements are far smaller.
constexpr std::size_t SERVICE_DATAGRAM_SIZE = 64 * 1024;

asio::awaitable<void> receive_loop(std::shared_ptr<Transport> transport,
                                   std::shared_ptr<DiscoveryProtocol> protocol) {
  std::vector<char> buffer(SERVICE_DATAGRAM_SIZE);
  asio::ip::udp::endpoint from;
  for (;;) {
    std::error_code ec;
    const std::size_t size = co_await transport->socket.async_receive_from(
        asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
    if (!transport->socket.is_open()) co_return;
    if (ec) {
      // An ICMP error for an earlier probe is reported on the next receive: keep reading.
      if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
          ec == asio::error::message_size) {
        continue;
      }
      co_return;
    }
    protocol->datagram_received(std::string_view(buffer.data(), size), from.address().to_string());
  }
}

}  // namespace

DiscoveryService::DiscoveryService(int port, std::optional<std::string> target_ip)
    : state_(std::make_shared<State>()) {
  state_->port = port;
  state_->target_ip = std::move(target_ip);
}

DiscoveryService::~DiscoveryService() {
  state_->running = false;
  if (state_->sleep) state_->sleep->cancel();
  state_->close_transports();
}

void DiscoveryService::add_listener(const Listener& listener) {
  if (!listener) return;
  auto& listeners = state_->listeners;
  if (std::find(listeners.begin(), listeners.end(), listener) == listeners.end()) {
    listeners.push_back(listener);
  }
}

void DiscoveryService::remove_listener(const Listener& listener) {
  auto& listeners = state_->listeners;
  listeners.erase(std::remove(listeners.begin(), listeners.end(), listener), listeners.end());
}

int DiscoveryService::port() const {
  return state_->port;
}
bool DiscoveryService::running() const {
  return state_->running;
}
std::size_t DiscoveryService::transport_count() const {
  return state_->transports.size();
}
const DiscoveredUnits& DiscoveryService::devices() const {
  return state_->devices;
}

asio::awaitable<void> DiscoveryService::start(double interval) {
  std::shared_ptr<State> state = state_;
  if (state->running) co_return;
  state->running = true;
  state->transports.clear();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;

  std::weak_ptr<State> weak = state;
  for (const ProbeSource& source : build_target_map(get_broadcast_addresses(), state->target_ip)) {
    std::optional<net::Socket> socket = open_probe_socket(source.interface_address);
    if (!socket) continue;
    auto transport = std::make_shared<Transport>(executor);
    std::error_code ec;
    transport->socket.assign(asio::ip::udp::v4(), static_cast<int>(socket->native_handle()), ec);
    if (ec) continue;  // the net::Socket still owns the handle and closes it
    socket->release();
    for (const std::string& target : source.targets) {
      auto address = asio::ip::make_address_v4(target, ec);
      if (!ec) transport->targets.emplace_back(address, static_cast<unsigned short>(0));
    }
    auto protocol =
        std::make_shared<DiscoveryProtocol>([weak](const models::DiscoveredBridge& unit) {
          if (auto alive = weak.lock()) alive->on_device(unit);
        });
    state->transports.push_back(transport);
    asio::co_spawn(executor, receive_loop(transport, std::move(protocol)), asio::detached);
  }

  state->sleep = std::make_unique<asio::steady_timer>(executor);
  state->loop_done =
      std::make_unique<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  state->loop_active = true;
  asio::co_spawn(executor, _broadcast_loop(state, interval), [state](std::exception_ptr) {
    state->loop_active = false;
    state->loop_done->cancel();
  });
}

asio::awaitable<void> DiscoveryService::_broadcast_loop(std::shared_ptr<State> state,
                                                        double interval) {
  const Bytes probe = build_discovery_probe();
  const bool port_valid = state->port >= 0 && state->port <= 65535;
  while (state->running) {
    for (const auto& transport : state->transports) {
      for (asio::ip::udp::endpoint target : transport->targets) {
        if (!port_valid) break;
        target.port(static_cast<unsigned short>(state->port));
        std::error_code ignored;
        transport->socket.send_to(asio::buffer(probe), target, 0, ignored);
      }
    }
    state->sleep->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(interval, 0.0))));
    std::error_code ec;
    co_await state->sleep->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> DiscoveryService::stop() {
  std::shared_ptr<State> state = state_;
  state->running = false;
  if (state->sleep) state->sleep->cancel();
  // The loop's completion cancels every wait on loop_done, whose expiry never comes.
  while (state->loop_active) {
    std::error_code ec;
    co_await state->loop_done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  state->close_transports();
}

}  // namespace qiro
