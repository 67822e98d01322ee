// Firmware transfer speed: BridgeClient::flash_firmware of a 600 KiB image to the unit
// simulator over loopback, against a raw stop-and-wait socket loop that sends the same
// frames to the same simulator, measured in one run; also connect-plus-status latency.
//
// Usage: bench_flash [path-to-qiro-unit-sim] [rounds]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qiro/client.hpp"
#include "qiro/socket.hpp"
#include "support/unit_sim.hpp"

namespace {

using SteadyClock = std::chrono::steady_clock;

qiro::Bytes le32(std::uint32_t v) {
  qiro::Bytes out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// A GBL-like image whose application tag names "DIY", which fits every board.
qiro::Bytes make_image(std::size_t size) {
  qiro::Bytes value = qiro::Bytes(12, '\x01') + "DIY" + qiro::Bytes(13, '\0') + qiro::Bytes(4, 0);
  qiro::Bytes image = le32(qiro::GBL_TAG_APPLICATION) + le32(value.size()) + value;
  while (image.size() < size) image.push_back(static_cast<char>(image.size() * 31));
  return image;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Connects once the simulator accepts again (it refuses while it "reboots").
qiro::net::Socket raw_connect(int port) {
  for (int attempt = 0;; ++attempt) {
    try {
      auto s = qiro::net::Socket::tcp();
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

// Sends one frame and waits for the next OTA status frame, as simply as a socket allows.
void raw_exchange(qiro::net::Socket& s, qiro::Bytes& buffer, unsigned type,
                  std::string_view payload) {
  s.send_all(qiro::build_mgmt_frame(type, payload));
  for (;;) {
    for (const qiro::Frame& f : qiro::parse_mgmt_frames(buffer)) {
      if (f.type == qiro::PKT_TYPE_OTA_STATUS) return;
    }
    auto got = s.recv(4096);
    if (got.status != qiro::net::RecvStatus::Data) throw std::runtime_error("raw loop: no reply");
    buffer += got.data;
  }
}

double raw_transfer(int port, const qiro::Bytes& image, std::size_t chunk) {
  qiro::net::Socket s = raw_connect(port);
  qiro::Bytes buffer;
  const auto start = SteadyClock::now();
  qiro::OtaBeginRequest begin;
  begin.set_total_size(static_cast<std::uint32_t>(image.size()));
  qiro::Bytes payload;
  begin.SerializeToString(&payload);
  raw_exchange(s, buffer, qiro::PKT_TYPE_OTA_BEGIN, payload);
  for (std::size_t off = 0; off < image.size(); off += chunk) {
    const std::size_t n = std::min(chunk, image.size() - off);
    payload = le32(static_cast<std::uint32_t>(off));
    payload.push_back(static_cast<char>(n & 0xFF));
    payload.push_back(static_cast<char>(n >> 8));
    payload.append(image, off, n);
    raw_exchange(s, buffer, qiro::PKT_TYPE_OTA_CHUNK, payload);
  }
  raw_exchange(s, buffer, qiro::PKT_TYPE_OTA_FINISH, {});
  const double took = std::chrono::duration<double>(SteadyClock::now() - start).count();
  // The unit reboots into the image and ends the connection; wait for that before the next
  // round connects.
  while (s.recv(4096).status == qiro::net::RecvStatus::Data) {
  }
  return took;
}

double client_transfer(int port, const qiro::Bytes& image) {
  qiro::BridgeClient client("127.0.0.1", port, 1.5);
  for (int attempt = 0;; ++attempt) {
    try {
      client.connect();
      break;
    } catch (const std::system_error&) {
      if (attempt > 200) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  const auto start = SteadyClock::now();
  client.flash_firmware(image);
  const double took = std::chrono::duration<double>(SteadyClock::now() - start).count();
  for (int i = 0; i < 300 && client.is_connected(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  client.close();
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  // The simulator fixture takes its binary from QIRO_UNIT_SIM, else the build's own.
  if (argc > 1 && argv[1][0] != '\0') ::setenv("QIRO_UNIT_SIM", argv[1], 1);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  constexpr std::size_t IMAGE_SIZE = 600 * 1024;
  try {
    qiro::test::UnitSim sim(
        {"--no-discovery", "--quiet", "--log-interval", "0", "--reboot-delay", "0"});
    const qiro::Bytes image = make_image(IMAGE_SIZE);

    // Alternate the two so that drifts of the machine touch both alike.
    std::vector<double> raw, client;
    raw_transfer(sim.mgmt_port(), image, qiro::DEFAULT_OTA_CHUNK_SIZE);  // warm-up
    for (int i = 0; i < rounds; ++i) {
      raw.push_back(raw_transfer(sim.mgmt_port(), image, qiro::DEFAULT_OTA_CHUNK_SIZE));
      client.push_back(client_transfer(sim.mgmt_port(), image));
    }

    std::vector<double> latency;
    for (int i = 0; i < 50; ++i) {
      const auto start = SteadyClock::now();
      qiro::BridgeClient c("127.0.0.1", sim.mgmt_port(), 1.5);
      c.connect();
      if (!c.get_status()) throw std::runtime_error("no status");
      c.close();
      latency.push_back(std::chrono::duration<double>(SteadyClock::now() - start).count());
    }

    const double raw_s = median(raw), client_s = median(client);
    const double chunks = static_cast<double>((IMAGE_SIZE + 1023) / 1024 + 2);
    std::printf("image %zu bytes, %zu-byte chunks, %d rounds (median)\n", IMAGE_SIZE,
                qiro::DEFAULT_OTA_CHUNK_SIZE, rounds);
    std::printf("raw stop-and-wait loop : %8.1f ms  (%6.1f us per exchange)\n", raw_s * 1e3,
                raw_s * 1e6 / chunks);
    std::printf("BridgeClient flash     : %8.1f ms  (%6.1f us per exchange)\n", client_s * 1e3,
                client_s * 1e6 / chunks);
    std::printf("ratio client / raw     : %8.3f  (goal <= 1.25)\n", client_s / raw_s);
    std::printf("connect + get_status   : %8.3f ms median of %zu\n", median(latency) * 1e3,
                latency.size());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_flash: %s\n", e.what());
    return 1;
  }
}
