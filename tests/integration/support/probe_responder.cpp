/*
 * Answers UDP probes from a background thread that runs from construction to destruction. Each
 * datagram is recorded under the mutex and then answered with what the script returns for its
 * index. Test threads read copies of the record, or call settled_probe_count() to wait until the
 * thread has worked through its queue.
 */
#include "probe_responder.hpp"

#include <stdexcept>

#include "qiro/constants.hpp"

namespace qiro::test {

ProbeResponder::ProbeResponder(Script script) : script_(std::move(script)) {
  socket_ = net::Socket::udp();
  socket_.bind("127.0.0.1", 0);
  port_ = socket_.local_endpoint().port;
  // Started last, because serve() uses the bound socket at once.
  thread_ = std::thread([this] { serve(); });
}

ProbeResponder::~ProbeResponder() {
  stop_ = true;
  thread_.join();
}

std::vector<ProbeResponder::Probe> ProbeResponder::probes() const {
  std::lock_guard lock(mutex_);
  return probes_;
}

std::size_t ProbeResponder::probe_count() const {
  std::lock_guard lock(mutex_);
  return probes_.size();
}

std::size_t ProbeResponder::settled_probe_count(std::chrono::milliseconds limit) {
  net::Socket marker = net::Socket::udp();
  marker.bind("127.0.0.1", 0);
  std::unique_lock lock(mutex_);
  // The marker's address is registered before it is sent, or serve() could record it as a probe.
  // There is one marker slot, so calls must not overlap.
  marker_ = marker.local_endpoint();
  marker_seen_ = false;
  lock.unlock();
  marker.send_to(Bytes("settle"), net::Endpoint{"127.0.0.1", port_});
  lock.lock();
  // The predicate also covers a marker that arrived before the wait began.
  const bool seen = marker_arrived_.wait_for(lock, limit, [this] { return marker_seen_; });
  marker_.reset();
  if (!seen) throw std::runtime_error("the probe responder did not take in its marker");
  return probes_.size();
}

std::map<std::string, std::vector<ProbeResponder::Probe>> ProbeResponder::probes_by_sender() const {
  std::map<std::string, std::vector<Probe>> by_sender;
  for (const Probe& p : probes()) {
    by_sender[p.from.ip + ":" + std::to_string(p.from.port)].push_back(p);
  }
  return by_sender;
}

void ProbeResponder::serve() {
  while (!stop_) {
    // The 50 ms timeout bounds how long the destructor waits for stop_ to be noticed.
    if (net::poll_readable({&socket_}, 0.05).empty()) continue;
    net::Datagram d = socket_.recv_from(2048);
    if (d.status != net::RecvStatus::Data) continue;
    int index;
    {
      std::lock_guard lock(mutex_);
      if (marker_ && d.from == *marker_) {
        marker_seen_ = true;
        marker_arrived_.notify_all();
        continue;
      }
      // The size before the push is the index, so the first probe gets 0.
      index = static_cast<int>(probes_.size());
      probes_.push_back(Probe{d.from, d.data, std::chrono::steady_clock::now()});
    }
    // Runs without the lock, so a script may call probes() or probe_count() without deadlock.
    for (const Bytes& reply : script_(index)) {
      try {
        socket_.send_to(reply, d.from);
      } catch (const std::system_error&) {
        // The scanning socket is gone already.
      }
    }
  }
}

qiro::DiscoveryAnnounceResponse announcement(std::string mac, std::string ip_bytes,
                                             std::string hostname) {
  qiro::DiscoveryAnnounceResponse a;
  a.set_magic(DISC_MAGIC);
  a.set_device_type(qiro::DEVICE_MODEL_MG24);
  a.set_mac(std::move(mac));
  a.set_ip(std::move(ip_bytes));
  a.set_hostname(std::move(hostname));
  return a;
}

Bytes announce_frame(const qiro::DiscoveryAnnounceResponse& a) {
  return build_mgmt_frame(qiro::PKT_TYPE_DISC_ANNOUNCE, a.SerializeAsString());
}

}  // namespace qiro::test
