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

#include "flash_baselines.hpp"
#include "qiro/client.hpp"
#include "support/unit_sim.hpp"

using SteadyClock = std::chrono::steady_clock;
using qiro::bench::client_transfer;
using qiro::bench::make_image;
using qiro::bench::median;
using qiro::bench::raw_transfer;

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
