// Log lines from several reader threads while the page fetches and clears the history and
// the window is replaced and closed: nothing races, the bound holds, no line is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol_bridge/protocol_bridge.hpp"
#include "unit/support/protocol_bridge_test_access.hpp"
#include "unit/support/temp_dir.hpp"

namespace qiro::app {
namespace {

using Access = ProtocolBridgeTestAccess;

class CountingWindow : public Window {
 public:
  void evaluate_js(const std::string&) override { ++evaluated; }
  void add_closed_handler(std::function<void()> handler) override {
    std::lock_guard lock(mutex_);
    closed_ = std::move(handler);
  }
  void add_loaded_handler(std::function<void()>) override {}
  std::optional<std::vector<std::string>> create_file_dialog(
      const std::vector<std::string>&) override {
    return std::nullopt;
  }
  int run(bool) override { return 0; }
  void close() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex_);
      handler = closed_;
    }
    if (handler) handler();
  }
  std::atomic<int> evaluated{0};

 private:
  std::mutex mutex_;  // guards closed_
  std::function<void()> closed_;
};

TEST(NotificationsConcurrency, LinesFromManyThreadsWhileThePageWorks) {
  qiro::test::TempDir dir;
  ProtocolBridge bridge(dir / "settings.json");
  auto first = std::make_shared<CountingWindow>();
  auto second = std::make_shared<CountingWindow>();
  bridge.set_window(first);

  constexpr int kThreads = 4;
  constexpr int kLines = 600;
  std::atomic<bool> running{true};
  std::thread page([&] {
    int round = 0;
    while (running) {
      const Json logs = bridge.get_logs()["logs"];
      EXPECT_LE(logs.size(), 2000u);
      switch (round++ % 4) {
        case 0:
          bridge.set_window(second);
          break;
        case 1:
          second->close();
          break;
        case 2:
          bridge.set_window(first);
          break;
        default:
          EXPECT_EQ(bridge.clear_logs()["success"], true);
      }
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        Access::receive_log(bridge, "thread " + std::to_string(t) + " line " + std::to_string(i));
      }
    });
  }
  for (auto& r : readers) r.join();
  running = false;
  page.join();

  // With the page quiet, every line of a last burst is kept and pushed once.
  bridge.clear_logs();
  bridge.set_window(first);
  const int before = first->evaluated;
  std::vector<std::thread> burst;
  for (int t = 0; t < kThreads; ++t) {
    burst.emplace_back([&] {
      for (int i = 0; i < 100; ++i) Access::receive_log(bridge, "x");
    });
  }
  for (auto& b : burst) b.join();
  EXPECT_EQ(bridge.get_logs()["logs"].size(), static_cast<std::size_t>(kThreads * 100));
  EXPECT_EQ(first->evaluated - before, kThreads * 100);
}

}  // namespace
}  // namespace qiro::app
