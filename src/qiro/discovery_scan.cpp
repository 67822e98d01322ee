// The blocking scans: a broadcast sweep on every interface (discover_sync) and unicast
// probes to a list of addresses spread over the scan's time (discover_targets_sync).
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "qiro/discovery.hpp"
#include "qiro/logging.hpp"
#include "qiro/probe_socket.hpp"
#include "qiro/socket.hpp"

namespace qiro {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  return module_logger("qiro.discovery");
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
    logger()->warn(
        "{} ignored {} announcement(s) beyond its bounds ({} unit(s) per sender, "
        "{} in all)",
        scan, st.flood.ignored, st.flood.per_sender_limit, st.flood.unit_limit);
  }
  return units.records();
}

// Receives one datagram waiting on a scan's socket and stores its announcements; the
// sender's address, or nothing when none was waiting (or the socket failed).
std::optional<std::string> receive_announcements(net::Socket& socket, Clock::time_point start,
                                                 DiscoveredUnits& units, DiscoveryScanStats& st) {
  net::Datagram datagram;
  try {
    datagram = socket.recv_from(DISCOVERY_RECV_SIZE);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (datagram.status != net::RecvStatus::Data) return std::nullopt;
  ++st.datagrams;
  st.last_datagram = seconds_since(start);
  if (st.first_datagram < 0.0) st.first_datagram = st.last_datagram;
  for (auto& unit : parse_announcements(datagram.data, datagram.from.ip)) {
    ++st.announcements;
    units.store(std::move(unit));
  }
  return datagram.from.ip;
}

// Receives what is waiting on a target scan's socket (at most `most` datagrams), storing the
// announcements and noting each sender.
void drain_announcements(net::Socket& socket, std::size_t most, Clock::time_point start,
                         DiscoveredUnits& units, std::unordered_set<std::string>& heard_from,
                         DiscoveryScanStats& st) {
  for (std::size_t i = 0; i < most; ++i) {
    auto sender = receive_announcements(socket, start, units, st);
    if (!sender) return;
    heard_from.insert(std::move(*sender));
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
      receive_announcements(sockets[index].socket, start, units, st);
    }
  }
  st.sweeps = static_cast<std::size_t>(sweeps);
  return finish_scan(units, start, "Discovery", st);
}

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
        pass =
            ProbePass{std::move(silent), now, std::max(least_spacing, room / 2.0 / silent_count)};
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

}  // namespace qiro
