// The browser window under concurrent use: page calls beyond the bounded pool are answered
// "busy" at once while the others finish, notifications from many threads reach every open
// page complete and in each thread's order, and closing with calls in flight answers them.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "integration/support/http_client.hpp"
#include "unit/support/temp_dir.hpp"
#include "window/browser/browser_window.hpp"

namespace qiro::test {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The test body plays the page over HTTP while the window's loop runs on the runner thread. The
// handler sleeps for the milliseconds in its first parameter and returns the parameters, so a test
// sets how long each call occupies a worker and can recognise its result.
class BrowserWindowConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    write_bytes(dir / "web/index.html", "<!doctype html>");
    app::BrowserOptions options;
    options.web_root = dir / "web";
    options.heartbeat = 100ms;
    // Small bounds let a dozen overlapping calls overflow the pool: two run, two wait.
    options.call_workers = 2;
    options.call_queue = 2;
    window = std::make_shared<app::BrowserWindow>(
        app::WindowOptions{}, options, [this](const std::string&, const Json& params) {
          ++running;
          std::this_thread::sleep_for(std::chrono::milliseconds(params.at(0).get<int>()));
          --running;
          return params;
        });
    headers = PageClient(window->url()).headers();
    runner = std::async(std::launch::async, [this] { return window->run(false); });
  }
  void TearDown() override {
    // Closing comes first because the wait lasts until run() returns. A test may already have
    // closed the window, so close() must accept a second call.
    window->close();
    runner.wait();
  }

  HttpResponse call(int id, int sleep_ms) {
    return PageClient(window->url())
        .call({{"jsonrpc", "2.0"}, {"id", id}, {"method", "sleep"}, {"params", {sleep_ms}}});
  }

  TempDir dir;
  std::shared_ptr<app::BrowserWindow> window;
  std::future<int> runner;
  std::atomic<int> running{0};
  std::string headers;
};

TEST_F(BrowserWindowConcurrency, CallsBeyondThePoolAreAnsweredBusyWhileTheOthersFinish) {
  constexpr int CALLS = 12;
  std::vector<std::future<HttpResponse>> answers;
  for (int i = 0; i < CALLS; ++i) {
    answers.push_back(std::async(std::launch::async, [this, i] { return call(i, 400); }));
  }
  int results = 0, busy = 0;
  for (auto& a : answers) {
    HttpResponse res = a.get();
    ASSERT_EQ(res.status, 200) << res.head;
    Json answer = Json::parse(res.body);
    if (answer.contains("result")) {
      EXPECT_EQ(answer["result"], Json::array({400}));
      ++results;
    } else {
      EXPECT_EQ(answer["error"]["code"], -32000) << answer.dump();
      ++busy;
    }
  }
  // Only bounds are checked, since the split depends on timing. If all 12 calls arrive within the
  // first 400 ms, 4 give results and 8 are busy; a later one may find a freed place.
  EXPECT_GE(results, 2);
  EXPECT_GE(busy, 1);
  EXPECT_EQ(results + busy, CALLS);
}

TEST_F(BrowserWindowConcurrency, NotificationsFromManyThreadsReachEveryPageInEachThreadsOrder) {
  // Both streams must be open before any sender starts, because the checks below expect every
  // thread's lines from 0.
  EventStream first(window->port(), headers);
  EventStream second(window->port(), headers);
  ASSERT_EQ(first.status(), 200);
  ASSERT_EQ(second.status(), 200);
  constexpr int THREADS = 4;
  constexpr int LINES = 200;
  std::vector<std::thread> senders;
  for (int t = 0; t < THREADS; ++t) {
    senders.emplace_back([this, t] {
      for (int n = 0; n < LINES; ++n) {
        window->evaluate_js("window.onLogMessage && window.onLogMessage({\"text\": \"" +
                            std::to_string(t) + ":" + std::to_string(n) + "\"});");
      }
    });
  }
  // Reading starts after all senders end, so up to 800 events per page must be kept until they are
  // read.
  for (auto& s : senders) s.join();
  for (EventStream* page : {&first, &second}) {
    std::map<int, int> next;  // per thread, the next line expected
    for (int i = 0; i < THREADS * LINES; ++i) {
      auto event = page->next();
      ASSERT_TRUE(event) << "after " << i << " events";
      const std::string text = (*event)["argument"]["text"];
      const int t = std::stoi(text.substr(0, text.find(':')));
      // A missing entry starts at 0, so "2:17" passes only as the 18th line from thread 2 on this
      // page. Lines of different threads may interleave freely.
      EXPECT_EQ(std::stoi(text.substr(text.find(':') + 1)), next[t]++);
    }
  }
}

TEST_F(BrowserWindowConcurrency, ClosingWithCallsInFlightAnswersThemAndEnds) {
  auto slow = std::async(std::launch::async, [this] { return call(1, 1500); });
  while (running == 0) std::this_thread::sleep_for(5ms);
  window->close();
  EXPECT_EQ(runner.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(slow.get().status, 503);
  // The handler may still be sleeping after the 503, and it touches the fixture's counter when it
  // wakes, so it must finish before the fixture goes away.
  EXPECT_TRUE(window->wait_idle(3s));
}

}  // namespace
}  // namespace qiro::test
