// Scale of the blocking discovery scan: one simulator on a private namespace segment answers
// every probe with 250 announcements. One default scan must take in every announcement (and
// keep the few units one sender may stand for). The baseline is a socket with the kernel's
// default receive buffer whose reader comes late, against one with the buffer discovery
// asks for. Then a flood on a segment of its own: one host answering every probe with
// 60,000 distinct units, scanned by the library and by the bridge's scan operation; their
// times are set against the scan's time limit and their peak memory growth against the
// 250-unit scan's. Needs root.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "protocol_bridge/protocol_bridge.hpp"
#include "qiro/discovery.hpp"
#include "qiro/socket.hpp"
#include "support/bench_support.hpp"
#include "support/netns.hpp"
#include "support/unit_sim.hpp"

namespace {

constexpr int UNITS = 250;
constexpr int FLOOD_UNITS = 60000;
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

// A host answering every probe with FLOOD_UNITS fake units, beside a scanner.
struct FloodSegment {
  qiro::test::NetnsNetwork network{"10.78.0"};
  qiro::test::NetnsNetwork::Node flooder = network.add_node();
  qiro::test::NetnsNetwork::Node scanner = network.add_node();
  qiro::test::UnitSim sim{{"--quiet", "--announce-units", std::to_string(FLOOD_UNITS),
                           "--mgmt-port", "6601", "--disc-port", "6602"},
                          flooder.ns};
};

std::unique_ptr<Segment> segment;
std::unique_ptr<FloodSegment> flood;

// Peak resident memory growth of this process over `work`, in MiB: the kernel's peak mark is
// reset first.
template <class Work>
double peak_growth_mib(Work&& work) {
  const qiro::bench::PeakMemory memory;
  work();
  return memory.growth_mib();
}

double growth_250_units = 0.0;  // the 250-unit default scan's, the memory baseline

// Every announcement came through, and the units held are those one sender may stand for.
void report_units(benchmark::State& state, std::size_t found,
                  const qiro::DiscoveryScanStats& stats) {
  const double expected = static_cast<double>(stats.probes_sent) * UNITS;
  state.counters["units_found"] = static_cast<double>(found);
  state.counters["received_ratio"] = static_cast<double>(stats.announcements) / expected;
  const std::size_t held = std::min<std::size_t>(UNITS, qiro::DISCOVERY_MAX_UNITS_PER_SENDER);
  if (found != held) {
    state.SkipWithError(
        ("found " + std::to_string(found) + " units, not " + std::to_string(held)).c_str());
  }
}

// One default scan: 4 s, three sweeps.
void BM_DefaultScan(benchmark::State& state) {
  for (auto _ : state) {
    qiro::DiscoveryScanStats stats;
    std::vector<qiro::models::DiscoveredBridge> found;
    growth_250_units = peak_growth_mib([&] {
      found = qiro::test::run_in_netns(segment->scanner.ns, [&] {
        return qiro::discover_sync(qiro::DEFAULT_SCAN_TIMEOUT, qiro::DEFAULT_DISC_PORT,
                                   std::nullopt, qiro::DEFAULT_RETRY_INTERVAL,
                                   qiro::DEFAULT_MAX_PROBES, &stats);
      });
    });
    state.SetIterationTime(stats.duration);
    state.counters["peak_growth_mib"] = growth_250_units;
    state.counters["scan_s"] = stats.duration;
    state.counters["probes_sent"] = static_cast<double>(stats.probes_sent);
    state.counters["announcements"] = static_cast<double>(stats.announcements);
    state.counters["announcements_per_s"] =
        static_cast<double>(stats.announcements) / stats.duration;
    report_units(state, found.size(), stats);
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
    report_units(state, found.size(), stats);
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

// The flood, scanned by the library: the scan ends at its limit and holds a few units.
void BM_FloodScan(benchmark::State& state) {
  for (auto _ : state) {
    qiro::DiscoveryScanStats stats;
    std::size_t found = 0;
    const double growth = peak_growth_mib([&] {
      found = qiro::test::run_in_netns(flood->scanner.ns, [&] {
        return qiro::discover_sync(qiro::DEFAULT_SCAN_TIMEOUT, qiro::DEFAULT_DISC_PORT,
                                   std::nullopt, qiro::DEFAULT_RETRY_INTERVAL,
                                   qiro::DEFAULT_MAX_PROBES, &stats)
            .size();
      });
    });
    state.SetIterationTime(stats.duration);
    state.counters["scan_s"] = stats.duration;
    state.counters["scan_vs_limit"] = stats.duration / qiro::DEFAULT_SCAN_TIMEOUT;
    state.counters["announcements"] = static_cast<double>(stats.announcements);
    state.counters["ignored"] = static_cast<double>(stats.flood.ignored);
    state.counters["units_held"] = static_cast<double>(found);
    state.counters["peak_growth_mib"] = growth;
    state.counters["growth_vs_250_units"] = growth / std::max(growth_250_units, 1.0);
  }
}

// The flood, scanned by the page's scan operation: the scan, the unit objects, the cache and
// the list the page receives.
void BM_FloodBridgeScan(benchmark::State& state) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("qiro-bench-flood-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (auto _ : state) {
    qiro::app::ProtocolBridge bridge{dir / "settings.json"};
    std::size_t listed = 0;
    std::size_t page_bytes = 0;
    double elapsed = 0.0;
    const double growth = peak_growth_mib([&] {
      qiro::test::run_in_netns(flood->scanner.ns, [&] {
        const auto start = Clock::now();
        const auto list = bridge.discover_devices(qiro::DEFAULT_SCAN_TIMEOUT, 6602);
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        listed = list.size();
        page_bytes = list.dump().size();
      });
    });
    state.SetIterationTime(elapsed);
    state.counters["scan_s"] = elapsed;
    state.counters["scan_vs_limit"] = elapsed / qiro::DEFAULT_SCAN_TIMEOUT;
    state.counters["units_listed"] = static_cast<double>(listed);
    state.counters["units_cached"] = static_cast<double>(bridge.get_cached_devices().size());
    state.counters["result_kib"] = static_cast<double>(page_bytes) / 1024.0;
    state.counters["peak_growth_mib"] = growth;
    state.counters["growth_vs_250_units"] = growth / std::max(growth_250_units, 1.0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

BENCHMARK(BM_DefaultScan)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SingleSweep)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_LateReader)->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FloodScan)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FloodBridgeScan)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (auto reason = qiro::test::netns_unavailable_reason()) {
    std::fprintf(stderr, "bench_discovery_scale: %s\n", reason->c_str());
    return 0;
  }
  segment = std::make_unique<Segment>();
  flood = std::make_unique<FloodSegment>();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  flood.reset();  // simulators first, then the namespaces
  segment.reset();
  return 0;
}
