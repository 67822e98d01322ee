// Log lines from several reader threads while the page fetches and clears the history and
// the window is replaced and closed: nothing races, the bound holds, no line is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "protocol_bridge/protocol_bridge.hpp"
#include "support/fake_window.hpp"
#include "unit/support/protocol_bridge_test_access.hpp"
#include "unit/support/temp_dir.hpp"

namespace qiro::app {
namespace {

using Access = ProtocolBridgeTestAccess;
using qiro::test::FakeWindow;

TEST(NotificationsConcurrency, LinesFromManyThreadsWhileThePageWorks) {
  qiro::test::TempDir dir;
  ProtocolBridge bridge(dir / "settings.json");
  auto first = std::make_shared<FakeWindow>();
  auto second = std::make_shared<FakeWindow>();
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
          second->fire_closed();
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
  const int before = first->evaluations();
  std::vector<std::thread> burst;
  for (int t = 0; t < kThreads; ++t) {
    burst.emplace_back([&] {
      for (int i = 0; i < 100; ++i) Access::receive_log(bridge, "x");
    });
  }
  for (auto& b : burst) b.join();
  EXPECT_EQ(bridge.get_logs()["logs"].size(), static_cast<std::size_t>(kThreads * 100));
  EXPECT_EQ(first->evaluations() - before, kThreads * 100);
}

}  // namespace
}  // namespace qiro::app
