// RawPeer: a loopback TCP listener that a client test drives step by step, standing in for
// a unit. The test accepts each connection, reads the exact frames the client wrote and
// writes whatever bytes it likes back (replies, late replies, garbage, split frames).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qiro/constants.hpp"
#include "qiro/frames.hpp"
#include "qiro/proto/qiro_management.pb.h"
#include "qiro/socket.hpp"
#include "support/hex.hpp"

namespace qiro::test {

inline std::string serialised(const google::protobuf::MessageLite& msg) {
  std::string out;
  msg.SerializeToString(&out);
  return out;
}

inline std::string status_payload(int status_code = qiro::STATUS_OK) {
  qiro::StatusResponse st;
  st.set_status_code(static_cast<qiro::StatusCode>(status_code));
  return serialised(st);
}

class RawPeer {
 public:
  RawPeer() : listener_(net::Socket::tcp()) {
    listener_.set_reuse_address(true);
    listener_.bind("127.0.0.1", 0);
    listener_.listen();
    port_ = listener_.local_endpoint().port;
  }

  int port() const { return port_; }
  // Bytes received that belonged to no frame (interleaved or damaged writes), so far.
  std::size_t stray_bytes() const { return received_bytes_ - buffer_.size() - frame_bytes_; }
  int accepted() const { return accepted_; }

  // Takes the next connection (the previous one, if any, is closed).
  bool accept(double timeout = 5.0) {
    if (net::poll_readable({&listener_}, timeout).empty()) return false;
    conn_ = listener_.accept();
    conn_.set_recv_timeout(0.05);
    received_bytes_ -= buffer_.size();  // a partial frame of the old connection is dropped
    buffer_.clear();
    ++accepted_;
    return true;
  }

  // The next complete frame the client sent, or nothing on timeout or end of stream.
  std::optional<Frame> next_frame(double timeout = 5.0) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int>(timeout * 1000));
    for (;;) {
      if (!pending_.empty()) {
        Frame f = pending_.front();
        pending_.erase(pending_.begin());
        return f;
      }
      if (std::chrono::steady_clock::now() >= deadline || !conn_.valid()) return std::nullopt;
      net::RecvResult got = conn_.recv(4096);
      if (got.status == net::RecvStatus::EndOfStream) return std::nullopt;
      buffer_ += got.data;
      received_bytes_ += got.data.size();
      for (Frame& f : parse_mgmt_frames(buffer_)) {
        frame_bytes_ += f.payload.size() + MGMT_FRAME_OVERHEAD;
        pending_.push_back(std::move(f));
      }
    }
  }

  // The wire form of the next frame, as hex ("" when none came).
  std::string next_frame_hex(double timeout = 5.0) {
    auto f = next_frame(timeout);
    return f ? to_hex(build_mgmt_frame(f->type, f->payload)) : std::string();
  }

  // True when the client closed its side within the time (frames still unread are dropped).
  bool wait_closed(double timeout = 5.0) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int>(timeout * 1000));
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        if (conn_.recv(4096).status == net::RecvStatus::EndOfStream) return true;
      } catch (const std::system_error&) {
        return true;
      }
    }
    return false;
  }

  void send(std::string_view bytes) { conn_.send_all(bytes); }
  void send_frame(unsigned type, std::string_view payload = {}) {
    send(build_mgmt_frame(type, payload));
  }
  // Writes the bytes one at a time with a short pause, so the client receives them apart.
  void send_slowly(std::string_view bytes) {
    for (char b : bytes) {
      send(std::string_view(&b, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  void drop() {
    conn_.shutdown();
    conn_.close();
    pending_.clear();
  }

 private:
  net::Socket listener_;
  net::Socket conn_;
  std::string buffer_;
  std::vector<Frame> pending_;
  int port_ = 0;
  int accepted_ = 0;
  std::size_t received_bytes_ = 0;
  std::size_t frame_bytes_ = 0;
};

}  // namespace qiro::test
