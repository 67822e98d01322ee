// What several benchmarks share: the process's peak memory growth over a piece of work, and
// the page folder the browser-window benchmarks serve (made before they run, removed after).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace qiro::bench {

// A field of /proc/self/status in KiB (VmRSS, VmHWM), 0 when it is missing.
inline double status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1));
  }
  return 0.0;
}

// The growth of the process's peak resident memory since this was made: the peak is reset
// to the current size first.
class PeakMemory {
 public:
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    before_kib_ = status_kib("VmRSS");
  }
  double growth_mib() const { return std::max(0.0, status_kib("VmHWM") - before_kib_) / 1024.0; }

 private:
  double before_kib_ = 0.0;
};

// Runs this program's benchmarks with `web_root` set to a new folder holding a minimal
// index.html (named after `prefix`), and removes the folder afterwards.
inline int run_with_page(int argc, char** argv, std::string_view prefix,
                         std::filesystem::path& web_root) {
  benchmark::Initialize(&argc, argv);
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  web_root = std::filesystem::temp_directory_path() / (std::string(prefix) + std::to_string(stamp));
  std::filesystem::create_directories(web_root);
  std::ofstream(web_root / "index.html") << "<!doctype html><title>page</title>";
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(web_root, ignored);
  return 0;
}

}  // namespace qiro::bench
