// Unit discovery from the page: a blocking scan that fills the discovery cache, the cache
// itself, and the host's own LAN for pre-filling a manually entered address.
#include <charconv>
#include <chrono>
#include <cmath>
#include <system_error>

#include "json_text.hpp"
#include "protocol_bridge/api_result.hpp"
#include "protocol_bridge/operations.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "qiro/discovery.hpp"
#include "qiro/interfaces.hpp"
#include "qiro/exceptions.hpp"
#include "qiro/scan_targets.hpp"

namespace qiro::app {
namespace {

using qiro::trimmed;

// A finite number, or text holding one, as seconds. Text may spell "nan" or "inf", which
// would make a scan that never ends.
double scan_timeout_arg(const Args& a, std::size_t i) {
  const Json& v = a.raw(i);
  if (v.is_number()) {
    if (const double d = v.get<double>(); std::isfinite(d)) return d;
  } else if (v.is_string()) {
    const std::string text(trimmed(v.get_ref<const std::string&>()));
    try {
      std::size_t used = 0;
      double d = std::stod(text, &used);
      if (used == text.size() && std::isfinite(d)) return d;
    } catch (const std::exception&) {
    }
  }
  a.fail(i, "a finite number or numeric text");
}

// An integer, a number cut toward zero, or text holding an integer.
int scan_port_arg(const Args& a, std::size_t i) {
  const Json& v = a.raw(i);
  if (v.is_number_integer()) return a.get<int>(i);
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (std::isfinite(d) && d >= -2147483648.0 && d <= 2147483647.0) return static_cast<int>(d);
  }
  if (v.is_string()) {
    std::string_view text = trimmed(v.get_ref<const std::string&>());
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return port;
  }
  a.fail(i, "an integer or integer text");
}

// The page's account of a scan whose bounds turned announcements away.
Json flood_report_payload(const qiro::DiscoveryFloodReport& report) {
  Json senders = Json::array();
  for (const auto& sender : report.senders) {
    senders.push_back(Json{{"address", sender.address}, {"ignored", sender.ignored}});
  }
  return Json{{"per_sender_limit", report.per_sender_limit},
              {"unit_limit", report.unit_limit},
              {"senders", std::move(senders)},
              {"unlisted_senders", report.unlisted_senders},
              {"over_unit_limit", report.over_unit_limit},
              {"ignored", report.ignored}};
}

}  // namespace

std::string ProtocolBridge::manual_ip_prefix(const qiro::IPv4Interface& iface) {
  // The first three parts of the address: units are normally in the host's /24 even on a
  // wider network, so the netmask plays no part.
  std::string prefix;
  std::size_t start = 0;
  for (int part = 0; part < 3; ++part) {
    auto dot = iface.address.find('.', start);
    prefix +=
        iface.address.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    prefix += '.';
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return prefix;
}

Json ProtocolBridge::_remember_scan(const std::vector<qiro::models::DiscoveredBridge>& found,
                                   const qiro::DiscoveryScanStats& stats) {
  // Every unit in the list answered this scan: it was last seen when the scan ended. The page
  // keeps units that stop answering and shows this time beside them.
  // Unix seconds to the millisecond, so that the page can tell this scan from one just before.
  const double seen = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count()) /
                      1000.0;
  Json list = Json::array();
  for (const auto& record : found) {
    Json device = _discovered_bridge_to_dict(record);
    device["last_seen"] = seen;
    if (record.ip) cached_devices.put(*record.ip, device);
    list.push_back(std::move(device));
  }
  // The list stays a plain list; a flood is told to the page beside it.
  if (!stats.flood.empty()) {
    _dispatch_ui_js("window.onDiscoveryFlood && window.onDiscoveryFlood(" +
                    to_default_text(flood_report_payload(stats.flood)) + ");");
  }
  return list;
}

Json ProtocolBridge::discover_devices(double timeout, int port) {
  // Broadcast mode, default retry interval and probe sweeps; blocks for about `timeout`.
  qiro::DiscoveryScanStats stats;
  const auto found = qiro::discover_sync(timeout, port, std::nullopt, qiro::DEFAULT_RETRY_INTERVAL,
                                         qiro::DEFAULT_MAX_PROBES, &stats);
  return _remember_scan(found, stats);
}

Json ProtocolBridge::discover_targets(const std::vector<std::string>& targets, double timeout) {
  // Unicast probes to every address the targets cover; blocks for about `timeout`.
  const std::vector<std::string> addresses = qiro::expand_scan_targets(targets);
  qiro::DiscoveryScanStats stats;
  const auto found = qiro::discover_targets_sync(addresses, timeout, qiro::DEFAULT_DISC_PORT,
                                                 qiro::MAX_TARGET_PROBE_RATE, &stats);
  return _remember_scan(found, stats);
}

Json ProtocolBridge::get_cached_devices() {
  return cached_devices.values();
}

Json ProtocolBridge::get_local_network() {
  std::optional<qiro::IPv4Interface> iface;
  try {
    iface = qiro::default_ipv4_interface();
  } catch (const std::system_error& e) {
    return api_error(506, std::string("Failed to read local network interfaces: ") + e.what());
  }
  if (!iface) return api_error(507, "No local IPv4 network found");
  return ok({{"address", iface->address},
             {"network", iface->network()},
             {"ip_prefix", manual_ip_prefix(*iface)}});
}

namespace {

const OperationRegistrar reg_discover_devices{"discover_devices",
                                              {{"timeout", 4.0}, {"port", qiro::DEFAULT_DISC_PORT}},
                                              [](ProtocolBridge& b, const Args& a) {
                                                return b.discover_devices(scan_timeout_arg(a, 0),
                                                                          scan_port_arg(a, 1));
                                              }};
const OperationRegistrar reg_discover_targets{
    "discover_targets", {{"targets", nullptr}, {"timeout", 4.0}},
    [](ProtocolBridge& b, const Args& a) {
      const auto targets = a.get<std::vector<std::string>>(0);
      const double timeout = scan_timeout_arg(a, 1);
      try {
        return b.discover_targets(targets, timeout);
      } catch (const qiro::InvalidValueError& e) {
        // Targets the page should have caught: refused like any argument that cannot be used.
        throw InvalidParams("Invalid params for discover_targets: " + std::string(e.what()));
      }
    }};
const OperationRegistrar reg_get_local_network{
    "get_local_network", {}, [](ProtocolBridge& b, const Args&) { return b.get_local_network(); }};
const OperationRegistrar reg_get_cached_devices{
    "get_cached_devices", {}, [](ProtocolBridge& b, const Args&) {
      return b.get_cached_devices();
    }};

}  // namespace

}  // namespace qiro::app
