// The browser mode's event stream while a unit logs 64 KiB lines at about 10 MB/s: one page
// reads its stream at about 1 MB/s (a slow tunnel), the baseline page as fast as it can.
// Prints the process's peak memory growth for each and the slow page's against the fast
// page's, and how many lines each page received and was told it missed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "qiro/socket.hpp"
#include "support/bench_support.hpp"
#include "window/browser/browser_window.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t LINE_BYTES = 64 * 1024;
constexpr int LINES_PER_S = 160;
constexpr int LINES = 800;  // five seconds of them
constexpr double SLOW_BYTES_PER_S = 1e6;

struct Outcome {
  double peak_growth_mib = 0.0;
  std::size_t lines_received = 0;
  std::size_t missed_notices = 0;
};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// One window, one page reading at `bytes_per_s` (0: as fast as it can), LINES lines pushed.
Outcome run_once(const std::filesystem::path& web_root, double bytes_per_s) {
  qiro::app::BrowserOptions options;
  options.web_root = web_root;
  auto window = std::make_shared<qiro::app::BrowserWindow>(
      qiro::app::WindowOptions{}, options,
      [](const std::string&, const nlohmann::ordered_json&) { return nlohmann::ordered_json(); });
  auto runner = std::async(std::launch::async, [&] { return window->run(false); });
  const std::string url = window->url();
  const std::string token = url.substr(url.find("#token=") + 7);
  const int port = window->port();

  const qiro::bench::PeakMemory memory;

  std::atomic<bool> stop{false};
  std::promise<void> opened;
  Outcome outcome;
  std::thread page([&] {
    auto socket = qiro::net::Socket::tcp();
    socket.connect("127.0.0.1", static_cast<std::uint16_t>(port), 2.0);
    socket.set_timeouts(0.1);
    socket.send_all("GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nX-Qiro-Token: " + token + "\r\n\r\n");
    bool told = false;
    const auto start = Clock::now();
    std::size_t total = 0;
    std::string tail;
    while (!stop) {
      auto got = socket.recv(16 * 1024);
      if (got.status == qiro::net::RecvStatus::EndOfStream) break;
      if (got.status != qiro::net::RecvStatus::Data) continue;
      if (!told) {
        told = true;
        opened.set_value();
      }
      total += got.data.size();
      // A name cut by a read is found with the previous read's tail.
      const std::string text = tail + got.data;
      outcome.lines_received += count(text, "\"onLogMessage\"");
      outcome.missed_notices += count(text, "\"onEventsMissed\"");
      tail = text.substr(text.size() - std::min<std::size_t>(text.size(), 15));
      if (bytes_per_s > 0) {
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(total) / bytes_per_s)));
      }
    }
    if (!told) opened.set_value();
  });
  // The stream is open once its head arrived; a page-load event is not needed.
  window->evaluate_js("window.startApp && window.startApp();");
  opened.get_future().wait();

  const std::string filler(LINE_BYTES, 'x');
  const auto start = Clock::now();
  for (int i = 0; i < LINES; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / LINES_PER_S));
    window->evaluate_js("window.onLogMessage && window.onLogMessage({\"text\": \"" +
                        std::to_string(i) + filler + "\", \"timestamp\": 1});");
  }
  outcome.peak_growth_mib = memory.growth_mib();
  stop = true;
  page.join();
  window->close();
  runner.wait();
  return outcome;
}

std::filesystem::path web_root;
Outcome fast;

void report(benchmark::State& state, const Outcome& o, double seconds) {
  state.SetIterationTime(seconds);
  state.counters["peak_growth_mib"] = o.peak_growth_mib;
  state.counters["lines_pushed"] = LINES;
  state.counters["lines_received"] = static_cast<double>(o.lines_received);
  state.counters["missed_notices"] = static_cast<double>(o.missed_notices);
}

void BM_FastPage(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Clock::now();
    fast = run_once(web_root, 0);
    report(state, fast, std::chrono::duration<double>(Clock::now() - start).count());
  }
}

void BM_SlowPage(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Clock::now();
    const Outcome slow = run_once(web_root, SLOW_BYTES_PER_S);
    report(state, slow, std::chrono::duration<double>(Clock::now() - start).count());
    state.counters["growth_vs_fast_page"] =
        slow.peak_growth_mib / std::max(fast.peak_growth_mib, 1.0);
  }
}

BENCHMARK(BM_FastPage)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SlowPage)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  return qiro::bench::run_with_page(argc, argv, "qiro-bench-events-", web_root);
}
