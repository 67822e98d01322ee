// Memory left by a unit's log flood: the size of the get_logs answer (which every page load
// asks for) and the lines a client without a log callback keeps, after 2080 frame-sized lines,
// against the same number of typical lines, measured in one run. The program prints both
// figures and their ratios after the runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "integration/test_client_peer.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "unit/support/protocol_bridge_test_access.hpp"
#include "unit/support/temp_dir.hpp"

namespace {

using qiro::app::ProtocolBridge;
using qiro::app::ProtocolBridgeTestAccess;

constexpr std::size_t kLines = 2080;

struct Figures {
  double answer_bytes = 0;    // get_logs as JSON text
  double buffered_bytes = 0;  // lines kept by a client without a callback
};
std::map<std::string, Figures> results;

// Sends the flood, then a frame that the client waits for: the log frames before it have all
// been handled by then.
void flood(qiro::test::RawPeer& peer, qiro::BridgeClient& client, const std::string& line) {
  for (std::size_t i = 0; i < kLines; ++i) peer.send_frame(qiro::PKT_TYPE_LOG_MESSAGE, line);
  peer.send_frame(0x43, "sync");
  if (client.send_cmd(0x01, "", 0x43u, 60.0) != qiro::Bytes("sync")) {
    throw std::runtime_error("the flood did not arrive");
  }
}

Figures measure(const std::string& line) {
  Figures out;
  {
    qiro::test::TempDir dir;
    ProtocolBridge bridge(dir / "settings.json");
    qiro::test::RawPeer peer;
    qiro::BridgeClient relayed("127.0.0.1", peer.port(), 5.0, [&](const std::string& text) {
      ProtocolBridgeTestAccess::receive_log(bridge, text);
    });
    relayed.connect();
    if (!peer.accept()) throw std::runtime_error("no connection");
    flood(peer, relayed, line);
    out.answer_bytes = static_cast<double>(bridge.get_logs().dump().size());
  }
  {
    qiro::test::RawPeer peer;
    qiro::BridgeClient quiet("127.0.0.1", peer.port(), 5.0);
    quiet.connect();
    if (!peer.accept()) throw std::runtime_error("no connection");
    flood(peer, quiet, line);
    std::size_t kept = 0;
    quiet.set_log_callback([&](const std::string& text) { kept += text.size(); });
    out.buffered_bytes = static_cast<double>(kept);
  }
  return out;
}

void run(benchmark::State& state, const std::string& name, const std::string& line) {
  Figures figures;
  for (auto _ : state) figures = measure(line);
  state.counters["answer_bytes"] = figures.answer_bytes;
  state.counters["buffered_bytes"] = figures.buffered_bytes;
  results[name] = figures;
}

void BM_TypicalLines(benchmark::State& state) {
  run(state, "typical", "[zb] child 0x4A21 joined, lqi 212 rssi -61 " + std::string(76, '.'));
}
// The largest payload a frame carries, of control characters (each escaped in JSON text).
void BM_FrameSizedLines(benchmark::State& state) {
  run(state, "flood", std::string(qiro::MAX_MGMT_PAYLOAD_LEN, '\x01'));
}
BENCHMARK(BM_TypicalLines)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameSizedLines)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!results.contains("typical") || !results.contains("flood")) return 0;
  const Figures& typical = results["typical"];
  const Figures& flood = results["flood"];
  std::printf("get_logs answer: typical %.0f bytes, flood %.0f bytes, ratio %.1f\n",
              typical.answer_bytes, flood.answer_bytes, flood.answer_bytes / typical.answer_bytes);
  std::printf("client without callback keeps: typical %.0f bytes, flood %.0f bytes, ratio %.1f\n",
              typical.buffered_bytes, flood.buffered_bytes,
              flood.buffered_bytes / typical.buffered_bytes);
  return 0;
}
