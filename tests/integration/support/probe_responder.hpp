// A scripted discovery peer for tests: a UDP socket on 127.0.0.1 that records every probe it
// receives and answers each with the datagrams the test's script returns for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qiro/frames.hpp"
#include "qiro/proto/qiro_management.pb.h"
#include "qiro/socket.hpp"

namespace qiro::test {

class ProbeResponder {
 public:
  struct Probe {
    net::Endpoint from;
    Bytes data;
    std::chrono::steady_clock::time_point at;
  };
  // Called on the responder's thread with the probe's number (0 for the first received).
  using Script = std::function<std::vector<Bytes>(int probe_index)>;

  explicit ProbeResponder(Script script);
  ~ProbeResponder();
  ProbeResponder(const ProbeResponder&) = delete;
  ProbeResponder& operator=(const ProbeResponder&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<Probe> probes() const;
  std::size_t probe_count() const;
  // The number of probes once every datagram sent to the responder before the call has been
  // taken in: a marker datagram sent from a socket of its own queues behind them and is waited
  // for (at most `limit`; it throws on running out). The marker is neither recorded nor
  // answered.
  std::size_t settled_probe_count(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Probes grouped by sender "ip:port" (one group per scanning socket).
  std::map<std::string, std::vector<Probe>> probes_by_sender() const;

 private:
  void serve();

  Script script_;
  net::Socket socket_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;  // guards probes_, marker_ and marker_seen_
  std::condition_variable marker_arrived_;
  std::vector<Probe> probes_;
  std::optional<net::Endpoint> marker_;  // the marker socket while one is awaited
  bool marker_seen_ = false;
  std::thread thread_;
};

// A valid announcement of a MG24 unit with the given raw MAC, raw IPv4 bytes and hostname.
qiro::DiscoveryAnnounceResponse announcement(std::string mac, std::string ip_bytes,
                                             std::string hostname);
// The announcement as one management frame.
Bytes announce_frame(const qiro::DiscoveryAnnounceResponse& a);

}  // namespace qiro::test
