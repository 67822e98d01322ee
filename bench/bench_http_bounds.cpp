// The browser mode's HTTP server against clients that never finish their request head.
// Head flood: one connection sends 200 MB of header lines without ending its head; prints the
// process's peak memory growth and the bytes the server took before it answered.
// Slow heads: page calls are timed alone, then while 60 connections each send one header line
// every 3 s for 12 s (10 calls at once); prints both median latencies, their ratio and how
// many of the slow connections the server kept open.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "qiro/socket.hpp"
#include "support/bench_support.hpp"
#include "window/browser/browser_window.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
// An upper limit: the flood stops earlier once the server answers or a send fails.
constexpr std::size_t FLOOD_BYTES = 200'000'000;
constexpr int SLOW_CONNECTIONS = 60;
constexpr auto SLOW_LINE_EVERY = std::chrono::seconds(3);
constexpr auto SLOW_FOR = std::chrono::seconds(12);
constexpr int CALLS = 10;

std::filesystem::path web_root;

// A running browser window whose handler echoes the call's parameters. run() occupies its own
// thread, which uses this object, so the destructor closes the window and then waits for that
// thread before the members go.
struct Window {
  std::shared_ptr<qiro::app::BrowserWindow> window;
  std::future<int> runner;
  int port = 0;
  std::string headers;

  Window() {
    qiro::app::BrowserOptions options;
    options.web_root = web_root;
    window = std::make_shared<qiro::app::BrowserWindow>(
        qiro::app::WindowOptions{}, options,
        [](const std::string&, const Json& params) { return params; });
    runner = std::async(std::launch::async, [this] { return window->run(false); });
    const std::string url = window->url();
    port = window->port();
    // Ends after the token line without the blank line that would finish a head, so each user
    // decides whether to complete it. The 7 skips "#token=" itself.
    headers = "Host: 127.0.0.1:" + std::to_string(port) +
              "\r\nX-Qiro-Token: " + url.substr(url.find("#token=") + 7) + "\r\n";
  }
  ~Window() {
    window->close();
    runner.wait();
  }

  qiro::net::Socket connect() const {
    auto s = qiro::net::Socket::tcp();
    s.connect("127.0.0.1", static_cast<std::uint16_t>(port), 2.0);
    s.set_timeouts(30.0);
    return s;
  }

  // One page call on its own connection; its latency in milliseconds (-1: no answer).
  double call_ms() const {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"echo","params":[1]})";
    const auto start = Clock::now();
    try {
      auto s = connect();
      s.send_all("POST /rpc HTTP/1.1\r\n" + headers +
                 "Origin: http://127.0.0.1:" + std::to_string(port) +
                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      std::string got;
      // Reads until recv reports something other than data, so the latency includes the wait for
      // the end of the response, not just its first bytes.
      for (;;) {
        auto r = s.recv(65536);
        if (r.status != qiro::net::RecvStatus::Data) break;
        got += r.data;
      }
      if (got.rfind("HTTP/1.1 200", 0) != 0) return -1;
    } catch (const std::exception&) {
      return -1;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
};

// Sorts its own copy. An even count takes the upper middle value: with 10 latencies that is index
// 5, the sixth smallest. An empty list gives 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

void BM_HeadFlood(benchmark::State& state) {
  for (auto _ : state) {
    Window w;
    const qiro::bench::PeakMemory memory;
    const std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
    std::string chunk;
    while (chunk.size() < 64 * 1024) chunk += line;
    std::size_t sent = 0;
    const auto start = Clock::now();
    {
      auto s = w.connect();
      try {
        s.send_all("GET / HTTP/1.1\r\n" + w.headers);
        while (sent < FLOOD_BYTES) {
          if (!qiro::net::poll_readable({&s}, 0.0).empty()) break;  // answered
          s.send_all(chunk);
          sent += chunk.size();
        }
      } catch (const std::exception&) {
        // The server closed the connection.
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["peak_growth_mib"] = memory.growth_mib();
    state.counters["bytes_taken_mb"] = static_cast<double>(sent) / 1e6;
  }
}

void BM_CallsDuringSlowHeads(benchmark::State& state) {
  for (auto _ : state) {
    Window w;
    std::vector<double> alone;
    for (int i = 0; i < CALLS; ++i) alone.push_back(w.call_ms());

    // Declared after the window, so these sockets are closed before the window shuts down.
    std::vector<qiro::net::Socket> slow;
    for (int i = 0; i < SLOW_CONNECTIONS; ++i) {
      slow.push_back(w.connect());
      // Only the request line goes out, which leaves the head unfinished.
      slow.back().send_all("GET / HTTP/1.1\r\n");
    }
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      const auto start = Clock::now();
      // Rounds start at 0, 3, 6 and 9 seconds, so a connection gets at most four more lines, X-0
      // to X-3; setting stop ends this sooner.
      for (int n = 0; !stop && Clock::now() - start < SLOW_FOR; ++n) {
        for (auto& s : slow) {
          // Caught per socket, so one connection closed by the server does not keep the others
          // from getting their line.
          try {
            s.send_all("X-" + std::to_string(n) + ": 1\r\n");
          } catch (const std::exception&) {
          }
        }
        // Reckoned from the common start, so time spent sending does not push later rounds back.
        // The short sleeps below let the thread notice stop quickly.
        const auto next = start + SLOW_LINE_EVERY * (n + 1);
        while (!stop && Clock::now() < next)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // all of them connected
    // The calls of a page at work, all at once.
    std::vector<std::future<double>> calls;
    const auto start = Clock::now();
    for (int i = 0; i < CALLS; ++i) {
      // launch::async gives each call its own thread; a deferred call would run only at get(), one
      // after another.
      calls.push_back(std::async(std::launch::async, [&w] { return w.call_ms(); }));
    }
    std::vector<double> during;
    for (auto& c : calls) during.push_back(c.get());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    // Set only after every call has finished, so the slow heads last through the measurement. The
    // join must come before the sockets are polled below, as the thread still sends on them.
    stop = true;
    trickle.join();
    // The server closes connections beyond its bound on heads still arriving.
    std::size_t still_open = 0;
    // The client has asked for nothing complete, so a readable socket means a reply or a close,
    // and a silent one counts as open.
    for (auto& s : slow) still_open += qiro::net::poll_readable({&s}, 0.0).empty() ? 1 : 0;
    state.counters["slow_still_open"] = static_cast<double>(still_open);
    state.counters["alone_median_ms"] = median(alone);
    state.counters["during_median_ms"] = median(during);
    state.counters["during_max_ms"] = *std::max_element(during.begin(), during.end());
    // The floor of 0.001 ms keeps the division from hitting zero.
    state.counters["during_vs_alone"] = median(during) / std::max(median(alone), 0.001);
  }
}

BENCHMARK(BM_HeadFlood)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CallsDuringSlowHeads)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  return qiro::bench::run_with_page(argc, argv, "qiro-bench-http-", web_root);
}
