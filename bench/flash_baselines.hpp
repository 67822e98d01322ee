// The baselines of the firmware benchmarks, and the image they stream: the same chunks sent
// to the unit simulator by a raw stop-and-wait socket loop (one frame out, wait for the status
// frame, next), as simply as a socket allows, and by the library's client alone.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "qiro/client.hpp"
#include "qiro/socket.hpp"

namespace qiro::bench {

inline Bytes le32(std::uint32_t v) {
  Bytes out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// A GBL-like image of `size` bytes whose application tag names `product` ("DIY" fits every
// board).
inline Bytes make_image(std::size_t size, std::string_view product = "DIY") {
  Bytes id(product);
  id.resize(16, '\0');
  const Bytes value = Bytes(12, '\x01') + id + Bytes(4, 0);
  Bytes image = le32(GBL_TAG_APPLICATION) + le32(static_cast<std::uint32_t>(value.size())) + value;
  while (image.size() < size) image.push_back(static_cast<char>(image.size() * 31));
  return image;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Connects once the simulator accepts again (it refuses while it "reboots").
inline net::Socket raw_connect(int port) {
  for (int attempt = 0;; ++attempt) {
    try {
      auto s = net::Socket::tcp();
      s.set_no_delay(true);
      s.connect("127.0.0.1", static_cast<std::uint16_t>(port), 3.0);
      s.set_timeouts(3.0);
      return s;
    } catch (const std::system_error&) {
      if (attempt > 200) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

// Sends one frame and waits for the next OTA status frame.
inline void raw_exchange(net::Socket& s, Bytes& buffer, unsigned type, std::string_view payload) {
  s.send_all(build_mgmt_frame(type, payload));
  for (;;) {
    for (const Frame& f : parse_mgmt_frames(buffer)) {
      if (f.type == PKT_TYPE_OTA_STATUS) return;
    }
    auto got = s.recv(4096);
    if (got.status != net::RecvStatus::Data) throw std::runtime_error("raw loop: no reply");
    buffer += got.data;
  }
}

// Seconds from BEGIN to the answer to FINISH. Returns once the simulator has ended the
// connection to reboot into the image, so that the next round finds it accepting again.
inline double raw_transfer(int port, const Bytes& image, std::size_t chunk) {
  OtaBeginRequest begin;
  begin.set_total_size(static_cast<std::uint32_t>(image.size()));
  Bytes payload;
  begin.SerializeToString(&payload);
  // A connection made while the simulator was still closing its connections for a reboot
  // is reset: the round starts again on a new one.
  net::Socket s = raw_connect(port);
  Bytes buffer;
  auto start = std::chrono::steady_clock::now();
  for (int attempt = 0;; ++attempt) {
    try {
      raw_exchange(s, buffer, PKT_TYPE_OTA_BEGIN, payload);
      break;
    } catch (const std::exception&) {
      if (attempt > 200) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      s = raw_connect(port);
      buffer.clear();
      start = std::chrono::steady_clock::now();
    }
  }
  for (std::size_t off = 0; off < image.size(); off += chunk) {
    const std::size_t n = std::min(chunk, image.size() - off);
    payload = le32(static_cast<std::uint32_t>(off));
    payload.push_back(static_cast<char>(n & 0xFF));
    payload.push_back(static_cast<char>(n >> 8));
    payload.append(image, off, n);
    raw_exchange(s, buffer, PKT_TYPE_OTA_CHUNK, payload);
  }
  raw_exchange(s, buffer, PKT_TYPE_OTA_FINISH, {});
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  try {
    while (s.recv(4096).status == net::RecvStatus::Data) {
    }
  } catch (const std::system_error&) {
    // Reset rather than closed: gone all the same.
  }
  return took;
}

// Seconds of BridgeClient::flash_firmware, without a progress callback. Returns once the
// simulator has ended the connection to reboot into the image.
inline double client_transfer(int port, const Bytes& image) {
  BridgeClient client("127.0.0.1", port, 1.5);
  for (int attempt = 0;; ++attempt) {
    try {
      client.connect();
      break;
    } catch (const std::system_error&) {
      if (attempt > 200) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  const auto start = std::chrono::steady_clock::now();
  client.flash_firmware(image);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int i = 0; i < 300 && client.is_connected(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  client.close();
  return took;
}

}  // namespace qiro::bench
