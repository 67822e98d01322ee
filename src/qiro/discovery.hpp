// Finding units on the LAN: the UDP search probe and the announcements units answer with,
// as a blocking scan (discover_sync) and as a periodic service on an Asio event loop.
#pragma once

#include <asio.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qiro/constants.hpp"
#include "qiro/frames.hpp"
#include "qiro/interfaces.hpp"
#include "qiro/models.hpp"

namespace qiro {

inline constexpr double DEFAULT_SCAN_TIMEOUT = 4.0;
inline constexpr double DEFAULT_RETRY_INTERVAL = 1.0;
inline constexpr int DEFAULT_MAX_PROBES = 3;
// No wait for incoming datagrams is shorter than this, so a scan never spins.
inline constexpr double MIN_DISCOVERY_WAIT = 0.05;
// The most a blocking scan reads from one datagram.
inline constexpr std::size_t DISCOVERY_RECV_SIZE = 512;
inline constexpr double DEFAULT_SERVICE_INTERVAL = 5.0;
// Kernel receive buffer asked for on every discovery socket: a probe to a busy segment is
// answered by a burst of announcements that the default buffer cannot hold.
inline constexpr int DISCOVERY_SOCKET_RECV_BUFFER = 4 * 1024 * 1024;

// Bounds on what announcements can make the system hold. A real unit announces itself from
// its own address, so one sender standing for more than a few units is a flood (a host
// answering with fake units), and no LAN segment holds thousands of units.
inline constexpr std::size_t DISCOVERY_MAX_UNITS_PER_SENDER = 8;
inline constexpr std::size_t DISCOVERY_MAX_UNITS = 4096;
// Flooding senders named in a report; any beyond are only counted.
inline constexpr std::size_t DISCOVERY_MAX_REPORTED_SENDERS = 16;

// A unit's identity in every result: the first non-empty of its MAC text, IP text and
// sender address.
std::string unit_key(const models::DiscoveredBridge& unit);

// A sender whose new units were ignored because it already stood for the most one sender
// may stand for.
struct FloodedSender {
  std::string address;
  std::size_t ignored = 0;  // announcements of units beyond the bound

  friend bool operator==(const FloodedSender&, const FloodedSender&) = default;
};

// What the bounds of DiscoveredUnits turned away.
struct DiscoveryFloodReport {
  std::size_t per_sender_limit = DISCOVERY_MAX_UNITS_PER_SENDER;
  std::size_t unit_limit = DISCOVERY_MAX_UNITS;
  // The first DISCOVERY_MAX_REPORTED_SENDERS flooding senders, in the order they flooded.
  std::vector<FloodedSender> senders;
  std::size_t unlisted_senders = 0;  // flooding senders beyond the listed ones
  std::size_t over_unit_limit = 0;   // new units ignored because unit_limit units were held
  std::size_t ignored = 0;           // every announcement ignored, for whatever reason

  bool empty() const { return ignored == 0; }
};

// Announced units by unit key. A later record replaces the one stored under its key and
// keeps the place the key's first record gave it. A new key is taken only while its sender
// stands for fewer than `per_sender_limit` units and fewer than `unit_limit` are held; what
// is turned away is counted in flood_report(), so memory stays bounded whatever arrives.
class DiscoveredUnits {
 public:
  explicit DiscoveredUnits(std::size_t per_sender_limit = DISCOVERY_MAX_UNITS_PER_SENDER,
                           std::size_t unit_limit = DISCOVERY_MAX_UNITS);
  // Whether the record was kept.
  bool store(models::DiscoveredBridge unit);
  const DiscoveryFloodReport& flood_report() const { return report_; }
  const models::DiscoveredBridge* find(const std::string& key) const;
  // Every record in the order its key was first seen.
  const std::vector<models::DiscoveredBridge>& records() const { return records_; }
  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }

 private:
  std::vector<models::DiscoveredBridge> records_;
  std::unordered_map<std::string, std::size_t> index_;
  // Units taken per sender address; only senders of kept units appear, so it is bounded too.
  std::unordered_map<std::string, std::size_t> per_sender_;
  DiscoveryFloodReport report_;

  void note_flooding_sender(const std::string& address);
};

// One local address whose socket sends probes, with the destinations it sends to.
struct ProbeSource {
  std::string interface_address;  // "0.0.0.0": the socket is bound to the wildcard address
  std::vector<std::string> targets;

  friend bool operator==(const ProbeSource&, const ProbeSource&) = default;
};

// The target map. Broadcast mode (no target): one entry per distinct interface address of
// the pairs, each with its broadcast targets, in order of first appearance. Unicast mode:
// one entry per distinct interface address and for "0.0.0.0", each holding only the target.
std::vector<ProbeSource> build_target_map(const std::vector<BroadcastTarget>& pairs,
                                          const std::optional<std::string>& target_ip);

// The search probe: one management frame of type PKT_TYPE_DISC_SEARCH carrying a
// DiscoverySearchRequest with the discovery magic.
Bytes build_discovery_probe();

// The units announced in one datagram, one record per valid announcement frame in order.
// Frames of other types, a wrong magic and undecodable payloads yield nothing.
std::vector<models::DiscoveredBridge> parse_announcements(std::string_view datagram,
                                                          std::string_view from_ip);

// What one blocking scan did, for diagnostics and benchmarks.
struct DiscoveryScanStats {
  std::size_t sockets = 0;  // probe sockets that could be set up
  std::size_t sweeps = 0;
  std::size_t probes_sent = 0;    // datagrams that left, over all sweeps
  std::size_t datagrams = 0;      // datagrams received
  std::size_t announcements = 0;  // valid announcement frames decoded
  double first_datagram = -1.0;   // seconds from the first sweep; -1 when none arrived
  double last_datagram = -1.0;
  double duration = 0.0;       // seconds from the first sweep to the end of the scan
  DiscoveryFloodReport flood;  // announcements the scan's bounds turned away
};

// Sends probes from every usable interface (or to target_ip alone) and collects the
// announcements for about `timeout` seconds: sweeps every `retry_interval` seconds, at most
// `max_probes` of them, the first at once. Returns one record per unit key in first-seen
// order, within the bounds of DiscoveredUnits. Socket and decoding failures are handled inside;
// throws std::invalid_argument only for a `timeout` or `retry_interval` that is not finite (before
// anything is sent) and when `port` lies outside 0-65535 and there is something to send. Fills
// *stats when given.
std::vector<models::DiscoveredBridge> discover_sync(
    double timeout = DEFAULT_SCAN_TIMEOUT, int port = DEFAULT_DISC_PORT,
    const std::optional<std::string>& target_ip = std::nullopt,
    double retry_interval = DEFAULT_RETRY_INTERVAL, int max_probes = DEFAULT_MAX_PROBES,
    DiscoveryScanStats* stats = nullptr);

// Probes beyond the local segment: the most target probes sent per second, and the least
// time a target scan listens after its last probe.
inline constexpr double MAX_TARGET_PROBE_RATE = 2000.0;
inline constexpr double MIN_TARGET_LISTEN = 0.5;

// Sends the probe unicast to each address (dotted quads; see expand_scan_targets) from one
// socket bound to the wildcard address, so the routing table picks the way to each, and
// collects the announcements. The probes are spread over the first half of `timeout`, never
// faster than `max_rate` per second; addresses not heard from get a second probe when time is
// left. The scan ends at `timeout`, or MIN_TARGET_LISTEN after its last first probe when
// `max_rate` cannot send them all in time. Returns one record per unit key in first-seen order,
// as discover_sync. Throws std::invalid_argument for a `timeout` that is not finite, a
// `max_rate` that is not positive, or a `port` outside 0-65535. Fills *stats when given.
std::vector<models::DiscoveredBridge> discover_targets_sync(
    const std::vector<std::string>& addresses, double timeout = DEFAULT_SCAN_TIMEOUT,
    int port = DEFAULT_DISC_PORT, double max_rate = MAX_TARGET_PROBE_RATE,
    DiscoveryScanStats* stats = nullptr);

// The datagram handler of one service socket: hands every unit announced in a datagram to
// on_device_found.
class DiscoveryProtocol {
 public:
  using DeviceFound = std::function<void(const models::DiscoveredBridge&)>;

  explicit DiscoveryProtocol(DeviceFound on_device_found)
      : on_device_found_(std::move(on_device_found)) {}

  void datagram_received(std::string_view data, std::string_view from_ip) const;

 private:
  DeviceFound on_device_found_;
};

// Probes every usable interface every `interval` seconds and keeps every unit announced
// since it was created. Runs on the Asio event loop (one thread) that awaits start(); its
// listeners are called there and devices() must be read there. Destroy it on that thread,
// or once the loop no longer runs; pending work then ends without touching it.
class DiscoveryService {
 public:
  using Snapshot = std::vector<models::DiscoveredBridge>;
  // Listeners are compared by identity: the same shared function is registered once.
  using Listener = std::shared_ptr<const std::function<void(const Snapshot&)>>;

  // target_ip sends the probes to that one address instead of broadcasting (a unit
  // reached through any interface still answers).
  explicit DiscoveryService(int port = DEFAULT_DISC_PORT,
                            std::optional<std::string> target_ip = std::nullopt);
  ~DiscoveryService();
  DiscoveryService(const DiscoveryService&) = delete;
  DiscoveryService& operator=(const DiscoveryService&) = delete;

  static Listener make_listener(std::function<void(const Snapshot&)> callback) {
    return std::make_shared<const std::function<void(const Snapshot&)>>(std::move(callback));
  }
  void add_listener(const Listener& listener);
  void remove_listener(const Listener& listener);

  // Opens one socket per probe source on the awaiting coroutine's executor and starts the
  // probe loop; nothing happens when the service runs already.
  asio::awaitable<void> start(double interval = DEFAULT_SERVICE_INTERVAL);
  // Ends the probe loop, waits for it and closes the sockets. devices() and the listeners
  // stay.
  asio::awaitable<void> stop();

  int port() const;
  bool running() const;
  // Sockets the last start could set up.
  std::size_t transport_count() const;
  const DiscoveredUnits& devices() const;

 private:
  struct State;
  // Sends the probe from every socket, then sleeps `interval`, until stopped.
  static asio::awaitable<void> _broadcast_loop(std::shared_ptr<State> state, double interval);

  std::shared_ptr<State> state_;
};

}  // namespace qiro
