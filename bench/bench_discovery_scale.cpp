// Scale of the blocking discovery scan: one simulator on a private namespace segment answers
// every probe with 250 announcements (250 units). One default scan must find every unit.
// The baseline is a socket with the kernel's default receive buffer whose reader comes late,
// against one with the buffer discovery asks for. Needs root.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "qiro/discovery.hpp"
#include "qiro/socket.hpp"
#include "support/netns.hpp"
#include "support/unit_sim.hpp"

namespace {

constexpr int UNITS = 250;
using Clock = std::chrono::steady_clock;

// The segment: the simulator in one namespace, the scanner in another.
struct Segment {
  qiro::test::NetnsNetwork network;
  qiro::test::NetnsNetwork::Node unit_node = network.add_node();
  qiro::test::NetnsNetwork::Node scanner = network.add_node();
  qiro::test::UnitSim sim{{"--quiet", "--announce-units", std::to_string(UNITS), "--mgmt-port",
                           "6601", "--disc-port", "6602"},
                          unit_node.ns};
};

std::unique_ptr<Segment> segment;

void report_units(benchmark::State& state, std::size_t found) {
  state.counters["units_found"] = static_cast<double>(found);
  state.counters["units_missed"] = static_cast<double>(UNITS) - static_cast<double>(found);
  if (found != static_cast<std::size_t>(UNITS)) {
    state.SkipWithError(
        ("missed " + std::to_string(UNITS - static_cast<int>(found)) + " units").c_str());
  }
}

// One default scan: 4 s, three sweeps.
void BM_DefaultScan(benchmark::State& state) {
  for (auto _ : state) {
    qiro::DiscoveryScanStats stats;
    auto found = qiro::test::run_in_netns(segment->scanner.ns, [&] {
      return qiro::discover_sync(qiro::DEFAULT_SCAN_TIMEOUT, qiro::DEFAULT_DISC_PORT, std::nullopt,
                                 qiro::DEFAULT_RETRY_INTERVAL, qiro::DEFAULT_MAX_PROBES, &stats);
    });
    state.SetIterationTime(stats.duration);
    state.counters["scan_s"] = stats.duration;
    state.counters["probes_sent"] = static_cast<double>(stats.probes_sent);
    state.counters["announcements"] = static_cast<double>(stats.announcements);
    state.counters["announcements_per_s"] =
        static_cast<double>(stats.announcements) / stats.duration;
    report_units(state, found.size());
  }
}

// One sweep only: every unit must come through in the first burst, and the burst's rate.
void BM_SingleSweep(benchmark::State& state) {
  for (auto _ : state) {
    qiro::DiscoveryScanStats stats;
    auto found = qiro::test::run_in_netns(segment->scanner.ns, [&] {
      return qiro::discover_sync(1.0, qiro::DEFAULT_DISC_PORT, std::nullopt, 1.0, 1, &stats);
    });
    state.SetIterationTime(stats.duration);
    const double expected = static_cast<double>(stats.probes_sent) * UNITS;
    state.counters["announcements"] = static_cast<double>(stats.announcements);
    state.counters["received_ratio"] = static_cast<double>(stats.announcements) / expected;
    if (stats.last_datagram > 0.0) {
      state.counters["burst_announcements_per_s"] =
          static_cast<double>(stats.announcements) / stats.last_datagram;
    }
    report_units(state, found.size());
  }
}

// Baseline against the scan's socket set-up: one probe to the segment's broadcast address
// from a socket whose reader comes late (as a scan serving many sockets, or one on a loaded
// host, does), with the kernel's default receive buffer (arg 0) or the buffer discovery asks
// for (arg 1). received_ratio is the share of the announcements the socket kept.
void BM_LateReader(benchmark::State& state) {
  const bool raised = state.range(0) != 0;
  for (auto _ : state) {
    std::size_t received = 0;
    double elapsed = 0.0;
    qiro::test::run_in_netns(segment->scanner.ns, [&] {
      auto socket = qiro::net::Socket::udp();
      socket.set_broadcast(true);
      if (raised) socket.set_recv_buffer_size(qiro::DISCOVERY_SOCKET_RECV_BUFFER);
      socket.bind(segment->scanner.address, 0);
      socket.set_non_blocking(true);
      const auto start = Clock::now();
      // The two targets a scan's interface socket sends to: 2 x 250 announcements.
      const std::string targets[] = {segment->network.broadcast_address(), qiro::LIMITED_BROADCAST};
      for (const std::string& target : targets) {
        socket.send_to(qiro::build_discovery_probe(), {target, qiro::DEFAULT_DISC_PORT});
      }
      ::usleep(300 * 1000);
      while (!qiro::net::poll_readable({&socket}, 0.2).empty()) {
        auto d = socket.recv_from(qiro::DISCOVERY_RECV_SIZE);
        if (d.status == qiro::net::RecvStatus::Data) ++received;
      }
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    });
    state.SetIterationTime(elapsed);
    state.counters["announcements"] = static_cast<double>(received);
    state.counters["received_ratio"] = static_cast<double>(received) / (2 * UNITS);
  }
}

BENCHMARK(BM_DefaultScan)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SingleSweep)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_LateReader)->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (auto reason = qiro::test::netns_unavailable_reason()) {
    std::fprintf(stderr, "bench_discovery_scale: %s\n", reason->c_str());
    return 0;
  }
  segment = std::make_unique<Segment>();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  segment.reset();  // simulator first, then the namespaces
  return 0;
}
