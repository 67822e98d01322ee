// FakeUnit: a scripted management peer on a loopback TCP port for bridge tests. It records
// every frame it receives (so a test can see the exact bytes, or that nothing was sent) and
// answers each request type as a test configures it: a status, a stored configuration,
// acknowledgements with a chosen status_code, silence, delayed or held replies, a dropped
// stream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qiro/frames.hpp"
#include "qiro/proto/qiro_management.pb.h"
#include "qiro/socket.hpp"

namespace qiro::test {

// A normal unit: router on a network, protocol 0.9.5, no tunnel peer.
qiro::StatusResponse normal_status();
// The same unit booted into its recovery image.
qiro::StatusResponse recovery_status();
// A stored configuration with the given security flags.
qiro::BridgeNvmConfig stored_config(bool tls, bool auth, bool rawmac);

// The wire form of a management frame, as hex.
std::string frame_hex(unsigned type, std::string_view payload = {});

class FakeUnit {
 public:
  struct Received {
    int connection = 0;  // 1 for the first accepted connection, and so on
    Frame frame;
  };

  // Listens on address (a loopback address) at an ephemeral port.
  explicit FakeUnit(std::string address = "127.0.0.1");
  ~FakeUnit();
  FakeUnit(const FakeUnit&) = delete;
  FakeUnit& operator=(const FakeUnit&) = delete;

  const std::string& host() const { return _host; }
  int port() const { return _port; }

  // Default answers: STATUS_REQ -> the status; GET_CONFIG -> the configuration;
  // TELEMETRY_REQ -> an empty telemetry record; BOOT_PING -> nothing; every other request
  // -> a StatusResponse acknowledgement with the type's ack code (STATUS_OK by default).
  void set_status(const qiro::StatusResponse& status);
  void set_config(const qiro::BridgeNvmConfig& config);
  void set_ack_code(unsigned request_type, int status_code);
  // Answer this request type with these payload bytes instead (e.g. one that cannot parse).
  void set_reply_payload(unsigned request_type, Bytes payload);
  // Never answer this request type.
  void silence(unsigned request_type);
  // Answer this request type only after the delay.
  void delay(unsigned request_type, std::chrono::milliseconds delay);
  // Close the connection right after answering this request type (a reboot).
  void close_after(unsigned request_type);
  // Push this log line right behind the answer to this request type, in the same write: a
  // peer that has received the line has handled the answer before it.
  void log_after(unsigned request_type, std::string line);
  // Keep the answers to this request type back until released (within one poll interval,
  // 200 ms), so that a test can act while a caller waits for one.
  void hold(unsigned request_type);
  void release(unsigned request_type);

  // Frames received since the start or the last clear, in arrival order.
  std::vector<Received> received() const;
  // The frames received as hex, in arrival order.
  std::vector<std::string> received_hex() const;
  void clear();
  // Waits until a frame of this type has been received (since the last clear).
  bool wait_for(unsigned type, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Waits until a reply to a frame of this type has been written to the stream.
  bool wait_for_reply(unsigned request_type,
                      std::chrono::milliseconds limit = std::chrono::seconds(5));
  int connections_accepted() const;
  // Waits until every accepted connection has been closed by the peer (or by close_after).
  bool wait_all_closed(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  struct Connection;
  struct Scheduled;
  void serve();
  void handle(Connection& conn, const Frame& frame);
  std::optional<Frame> answer_for(const Frame& frame);

  std::string _host;
  int _port = 0;
  qiro::net::Socket _listener;

  mutable std::mutex _lock;  // guards every member below and the connections' replies
  std::condition_variable _changed;
  bool _stopping = false;
  qiro::StatusResponse _status;
  qiro::BridgeNvmConfig _config;
  std::map<unsigned, int> _ack_codes;
  std::map<unsigned, Bytes> _reply_payloads;
  std::set<unsigned> _silenced;
  std::map<unsigned, std::chrono::milliseconds> _delays;
  std::set<unsigned> _close_after;
  std::map<unsigned, std::string> _logs_after;
  std::set<unsigned> _held;
  std::vector<Received> _received;
  std::multiset<unsigned> _replied;  // request types answered since the last clear
  int _accepted = 0;
  int _open = 0;

  std::thread _thread;  // last: started after, and joined before, the state it uses
};

}  // namespace qiro::test
