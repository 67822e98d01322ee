// The periodic discovery service: probe sockets on an Asio loop, a probe sweep every
// interval, and the table of units found, told to the listeners on each announcement.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>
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
