// A scan of targets over a whole /20 block (4,096 addresses) behind a router, with 500
// simulated units answering: 100 simulators bound to addresses spread over the block, each
// announcing 5 units (within what one sender may stand for). The scanner sits on another
// segment and reaches the block through a route. Reports the units found and the scan's
// total time against its time limit, for the default limit and for one the probe rate
// stretches (1.5 s: a /20 takes 2.05 s to send at 2,000 probes a second). The bridge's
// operation is measured the same way. Needs root.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "protocol_bridge/protocol_bridge.hpp"
#include "qiro/discovery.hpp"
#include "qiro/scan_targets.hpp"
#include "support/child_process.hpp"
#include "support/netns.hpp"
#include "support/unit_sim.hpp"

namespace {

constexpr int SIMULATORS = 100;
constexpr int UNITS_EACH = 5;
constexpr int UNITS = SIMULATORS * UNITS_EACH;
constexpr const char* BLOCK = "10.80.0.0/20";
using Clock = std::chrono::steady_clock;

void must(const std::vector<std::string>& argv) {
  const auto result = qiro::test::run_command(argv);
  if (result.status != 0) throw std::runtime_error(argv.at(0) + " failed: " + result.output);
}

// The scanner and a host that owns the whole block (a local route, so a simulator can bind to
// any address of it), joined by one segment; the scanner routes the block to that host.
struct RoutedBlock {
  qiro::test::NetnsNetwork network{"10.79.0"};
  qiro::test::NetnsNetwork::Node scanner = network.add_node();
  qiro::test::NetnsNetwork::Node host = network.add_node();
  std::vector<std::unique_ptr<qiro::test::UnitSim>> sims;

  RoutedBlock() {
    must({"ip", "-n", host.ns, "route", "add", "local", BLOCK, "dev", "lo"});
    must({"ip", "-n", scanner.ns, "route", "add", BLOCK, "via", host.address});
    for (int i = 0; i < SIMULATORS; ++i) {
      // Every 40th address from 10.80.0.1 on: the block's whole width is probed.
      const int offset = 1 + i * 40;
      const std::string address =
          "10.80." + std::to_string(offset / 256) + "." + std::to_string(offset % 256);
      char mac[20];
      std::snprintf(mac, sizeof mac, "02:52:00:%02X:00:00", i);
      sims.push_back(std::make_unique<qiro::test::UnitSim>(
          std::vector<std::string>{"--quiet", "--bind", address, "--mac", mac, "--announce-units",
                                   std::to_string(UNITS_EACH), "--mgmt-port", "6601",
                                   "--disc-port", "6602", "--log-interval", "0"},
          host.ns));
    }
  }
};

std::unique_ptr<RoutedBlock> block;

void BM_TargetScan(benchmark::State& state) {
  const double limit = static_cast<double>(state.range(0)) / 10.0;
  const auto addresses = qiro::expand_scan_targets({BLOCK});
  for (auto _ : state) {
    qiro::DiscoveryScanStats stats;
    const auto found = qiro::test::run_in_netns(block->scanner.ns, [&] {
      return qiro::discover_targets_sync(addresses, limit, qiro::DEFAULT_DISC_PORT,
                                         qiro::MAX_TARGET_PROBE_RATE, &stats);
    });
    // The limit the scan keeps: the given one, or the send time at the probe rate plus the
    // listening tail when that is longer.
    const double send_time = static_cast<double>(addresses.size() - 1) / qiro::MAX_TARGET_PROBE_RATE;
    const double kept_limit = std::max(limit, send_time + qiro::MIN_TARGET_LISTEN);
    state.SetIterationTime(stats.duration);
    state.counters["addresses"] = static_cast<double>(addresses.size());
    state.counters["units_found"] = static_cast<double>(found.size());
    state.counters["probes_sent"] = static_cast<double>(stats.probes_sent);
    state.counters["sweeps"] = static_cast<double>(stats.sweeps);
    state.counters["scan_s"] = stats.duration;
    state.counters["time_limit_s"] = kept_limit;
    state.counters["scan_vs_limit"] = stats.duration / kept_limit;
    state.counters["probes_per_s"] = static_cast<double>(stats.probes_sent) / stats.duration;
    if (found.size() != UNITS) {
      state.SkipWithError(("found " + std::to_string(found.size()) + " units, not " +
                           std::to_string(UNITS))
                              .c_str());
    }
  }
}

void BM_BridgeTargetScan(benchmark::State& state) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("qiro-bench-targets-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (auto _ : state) {
    qiro::app::ProtocolBridge bridge{dir / "settings.json"};
    std::size_t listed = 0;
    double elapsed = 0.0;
    qiro::test::run_in_netns(block->scanner.ns, [&] {
      const auto start = Clock::now();
      listed = bridge.discover_targets({BLOCK}, qiro::DEFAULT_SCAN_TIMEOUT).size();
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    });
    state.SetIterationTime(elapsed);
    state.counters["units_listed"] = static_cast<double>(listed);
    state.counters["units_cached"] = static_cast<double>(bridge.get_cached_devices().size());
    state.counters["scan_s"] = elapsed;
    state.counters["scan_vs_limit"] = elapsed / qiro::DEFAULT_SCAN_TIMEOUT;
    if (listed != UNITS) state.SkipWithError("not every unit was listed");
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// Limits in tenths of a second: the default 4 s, and 1.5 s, which the rate stretches.
BENCHMARK(BM_TargetScan)->Arg(40)->Arg(15)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_BridgeTargetScan)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (auto reason = qiro::test::netns_unavailable_reason()) {
    std::fprintf(stderr, "bench_target_scan: %s\n", reason->c_str());
    return 0;
  }
  block = std::make_unique<RoutedBlock>();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  block.reset();  // simulators first, then the namespaces
  return 0;
}
