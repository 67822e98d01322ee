// Throughput of the management frame parser on 1 MiB of valid frames and on two kinds of
// hostile input. Hostile input must not slow the parser by more than a factor of ten; the
// program prints each throughput and its ratio to the valid case after the runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "qiro/frames.hpp"

namespace {

constexpr std::size_t kInputSize = std::size_t{1} << 20;

qiro::Bytes valid_frames() {
  std::mt19937 rng(1);
  qiro::Bytes out;
  while (out.size() < kInputSize) {
    qiro::Bytes payload(16 + rng() % 240, '\0');
    for (char& c : payload) c = static_cast<char>(rng());
    out += qiro::build_mgmt_frame(0x97, payload);
  }
  return out;
}

// Random bytes in which one byte in eight is a start byte claiming a random length.
qiro::Bytes random_with_start_bytes() {
  std::mt19937 rng(2);
  qiro::Bytes out(kInputSize, '\0');
  for (char& c : out) c = static_cast<char>(rng() % 8 == 0 ? 0x55 : rng());
  return out;
}

// 55 00 FF FF repeated: every start byte claims the longest frame and none is valid.
qiro::Bytes longest_claims() {
  constexpr std::string_view kGroup("\x55\x00\xFF\xFF", 4);
  qiro::Bytes out;
  while (out.size() < kInputSize) out += kGroup;
  return out;
}

void run_parse(benchmark::State& state, const qiro::Bytes& input) {
  std::size_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    qiro::Bytes buffer = input;
    state.ResumeTiming();
    frames += qiro::parse_mgmt_frames(buffer).size();
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.counters["frames_per_pass"] =
      static_cast<double>(frames) / static_cast<double>(state.iterations());
}

void BM_ParseValid(benchmark::State& state) {
  static const qiro::Bytes input = valid_frames();
  run_parse(state, input);
}
void BM_ParseHostileRandom(benchmark::State& state) {
  static const qiro::Bytes input = random_with_start_bytes();
  run_parse(state, input);
}
void BM_ParseHostileLongestClaims(benchmark::State& state) {
  static const qiro::Bytes input = longest_claims();
  run_parse(state, input);
}

BENCHMARK(BM_ParseValid)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseHostileRandom)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseHostileLongestClaims)->Unit(benchmark::kMicrosecond);

// Console output as usual, plus each benchmark's throughput kept for the summary.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end() && run.run_type == Run::RT_Iteration) {
        throughput_[run.benchmark_name()] = it->second.value;
      }
    }
  }
  const std::map<std::string, double>& throughput() const { return throughput_; }

 private:
  std::map<std::string, double> throughput_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& t = reporter.throughput();
  const auto valid = t.find("BM_ParseValid");
  if (valid == t.end() || valid->second <= 0) return 0;
  std::printf("\n%-32s %12s %10s\n", "input (1 MiB)", "MiB/s", "vs valid");
  bool ok = true;
  for (const auto& [name, bps] : t) {
    const double ratio = bps / valid->second;
    std::printf("%-32s %12.1f %10.3f\n", name.c_str(), bps / (1024.0 * 1024.0), ratio);
    if (ratio < 0.1) ok = false;
  }
  std::printf("hostile input at no less than a tenth of valid speed: %s\n", ok ? "yes" : "NO");
  return 0;
}
