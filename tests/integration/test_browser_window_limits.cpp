// The browser window's HTTP server against clients that never finish a request: heads beyond
// their size or line count are refused while they arrive, a head that trickles is cut at its
// deadline, connections still without a head cannot crowd out new ones, and page calls are
// answered while many such clients are connected. Handler failures reach no response.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "integration/support/http_client.hpp"
#include "qiro/socket.hpp"
#include "unit/support/temp_dir.hpp"
#include "window/browser/bounded_http_server.hpp"
#include "window/browser/browser_window.hpp"

namespace qiro::test {
namespace {

using Json = nlohmann::ordered_json;
using net::RecvStatus;
using net::Socket;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Socket connect_to(int port) {
  Socket s = Socket::tcp();
  s.connect("127.0.0.1", static_cast<std::uint16_t>(port), 2.0);
  s.set_timeouts(10.0);
  return s;
}

bool readable(const Socket& s, double seconds = 0.0) {
  return !net::poll_readable({&s}, seconds).empty();
}

// Reads what the server answers until it closes the connection.
HttpResponse read_answer(Socket& s) {
  std::string data;
  for (;;) {
    net::RecvResult r;
    try {
      r = s.recv(65536);
    } catch (const std::system_error&) {
      break;  // a reset after the answer
    }
    if (r.status != RecvStatus::Data) break;
    data += r.data;
  }
  HttpResponse res;
  res.head = data.substr(0, data.find("\r\n\r\n"));
  if (data.rfind("HTTP/1.1 ", 0) == 0) res.status = std::stoi(data.substr(9, 3));
  return res;
}

// Sends `first`, then `more()` again and again (at most `budget` bytes, pausing `pause`
// between pieces); true when the server answered (or stopped reading) before the budget was
// spent.
bool answered_while_sending(Socket& s, const std::string& first,
                            const std::function<std::string()>& more, std::size_t budget,
                            std::chrono::milliseconds pause = 0ms) {
  std::size_t sent = 0;
  try {
    s.send_all(first);
    sent += first.size();
    while (sent < budget) {
      if (readable(s)) return true;
      const std::string piece = more();
      s.send_all(piece);
      sent += piece.size();
      if (pause > 0ms) std::this_thread::sleep_for(pause);
    }
  } catch (const std::system_error&) {
    return true;  // the server stopped reading: its answer is what counts
  }
  return false;
}

class BrowserWindowLimits : public ::testing::Test {
 protected:
  void start(app::HttpServerLimits limits) {
    write_bytes(dir / "web/index.html", "<!doctype html>");
    app::BrowserOptions options;
    options.web_root = dir / "web";
    options.heartbeat = 100ms;
    options.call_workers = 2;
    options.call_queue = 2;
    options.http_limits = limits;
    window = std::make_shared<app::BrowserWindow>(
        app::WindowOptions{}, options,
        [](const std::string&, const Json& params) { return params; });
    headers = PageClient(window->url()).headers();
    runner = std::async(std::launch::async, [this] { return window->run(false); });
  }
  void TearDown() override {
    if (window) {
      window->close();
      runner.wait();
    }
  }

  HttpResponse call(int id) {
    return PageClient(window->url())
        .call({{"jsonrpc", "2.0"}, {"id", id}, {"method", "echo"}, {"params", {id}}});
  }

  TempDir dir;
  std::shared_ptr<app::BrowserWindow> window;
  std::future<int> runner;
  std::string headers;
};

TEST_F(BrowserWindowLimits, HeadsBeyondTheirBoundsAreRefusedWhileTheyArrive) {
  start({});
  struct Case {
    std::string name;
    std::string first;
    std::string more;  // sent again and again until the server answers
  };
  const std::string line_of_1k = "X-Filler: " + std::string(1000, 'a') + "\r\n";
  std::string many_short_lines = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 200; ++i) many_short_lines += "X-" + std::to_string(i) + ": 1\r\n";
  const std::vector<Case> cases{
      {"a header line that never ends", "GET / HTTP/1.1\r\nX-Long: ", std::string(16384, 'a')},
      {"a request line that never ends", "GET /", std::string(16384, 'a')},
      {"header lines without an end", "GET / HTTP/1.1\r\n", line_of_1k},
      {"too many short header lines", many_short_lines + "\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socket s = connect_to(window->port());
    if (c.more.empty()) {
      s.send_all(c.first);
    } else {
      EXPECT_TRUE(answered_while_sending(
          s, c.first, [&] { return c.more; }, 8 << 20))
          << "8 MiB were taken without an answer";
    }
    EXPECT_EQ(read_answer(s).status, 431);
  }
  // The server still serves the page.
  EXPECT_EQ(call(1).status, 200);
}

TEST_F(BrowserWindowLimits, AHeadThatTricklesIsCutAtItsDeadline) {
  app::HttpServerLimits limits;
  limits.head_deadline = 1s;
  start(limits);
  Socket s = connect_to(window->port());
  int n = 0;
  // A header line every 100 ms for up to 20 s: each read finds new bytes, the head never ends.
  EXPECT_TRUE(answered_while_sending(
      s, "GET / HTTP/1.1\r\n", [&] { return "X-" + std::to_string(n++) + ": 1\r\n"; }, 200 * 8,
      100ms));
  EXPECT_EQ(read_answer(s).status, 408);
}

TEST_F(BrowserWindowLimits, PageCallsAreAnsweredWhileManySlowHeadsAreOpen) {
  app::HttpServerLimits limits;
  limits.head_deadline = 60s;
  limits.max_pending_heads = 64;
  limits.max_pending_heads_per_client = 64;
  start(limits);
  constexpr int SLOW = 60;
  std::vector<Socket> slow;
  for (int i = 0; i < SLOW; ++i) {
    slow.push_back(connect_to(window->port()));
    slow.back().send_all("GET / HTTP/1.1\r\n" + headers);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const auto until = Clock::now() + 30s;
    for (int n = 0; !done && Clock::now() < until; ++n) {
      for (auto& s : slow) {
        try {
          s.send_all("X-" + std::to_string(n) + ": 1\r\n");
        } catch (const std::system_error&) {
        }
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  const HttpResponse answer = call(7);
  // Every slow connection is still open and unanswered when the call's answer is in.
  std::size_t answered_slow = 0;
  for (auto& s : slow) answered_slow += readable(s) ? 1 : 0;
  done = true;
  trickle.join();
  ASSERT_EQ(answer.status, 200) << answer.head;
  EXPECT_EQ(Json::parse(answer.body)["result"], Json::array({7}));
  EXPECT_EQ(answered_slow, 0u);
}

TEST_F(BrowserWindowLimits, NewConnectionsCloseTheOldestStillWithoutAHead) {
  app::HttpServerLimits limits;
  limits.head_deadline = 60s;
  limits.max_pending_heads_per_client = 8;
  start(limits);
  constexpr int OPENED = 20;
  std::vector<Socket> idle;
  for (int i = 0; i < OPENED; ++i) idle.push_back(connect_to(window->port()));
  // The first twelve made room for later ones: each is closed without an answer.
  for (int i = 0; i < OPENED - 8; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(readable(idle[i], 10.0));
    EXPECT_EQ(read_answer(idle[i]).status, 0);
  }
  // The newest eight are still open, and a page call still gets through.
  for (int i = OPENED - 8; i < OPENED; ++i) EXPECT_FALSE(readable(idle[i])) << i;
  EXPECT_EQ(call(2).status, 200);
}

TEST_F(BrowserWindowLimits, ConnectionsBeyondTheBoundInAllAreAnswered503AtOnce) {
  app::HttpServerLimits limits;
  limits.head_deadline = 60s;
  limits.max_connections = 3;
  start(limits);
  std::vector<Socket> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(connect_to(window->port()));
  Socket extra = connect_to(window->port());
  ASSERT_TRUE(readable(extra, 10.0));
  EXPECT_EQ(read_answer(extra).status, 503);
  for (auto& s : idle) EXPECT_FALSE(readable(s));
  // Once they are gone there is room again.
  idle.clear();
  bool served = false;
  for (const auto until = Clock::now() + 10s; !served && Clock::now() < until;) {
    served = call(3).status == 200;
  }
  EXPECT_TRUE(served);
}

// The server on its own: routes that hold their worker until released.
class BoundedServer : public ::testing::Test {
 protected:
  void start(std::size_t workers, std::size_t untrusted_workers) {
    server = std::make_unique<app::BoundedHttpServer>(
        app::HttpServerLimits{}, workers, untrusted_workers,
        [](const httplib::Request& head) { return head.get_header_value("X-Trust") == "yes"; });
    server->Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
      ++holding;
      std::unique_lock lock(mutex);
      released.wait_for(lock, 20s, [&] { return release; });
      res.set_content("held", "text/plain");
    });
    server->Get("/quick", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("quick", "text/plain");
    });
    server->Get("/throw", [](const httplib::Request&, httplib::Response&) {
      throw std::runtime_error("cannot open /home/user/secret-file");
    });
    port = server->bind_listener("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    listener = std::thread([this] { server->listen_after_bind(); });
    ASSERT_TRUE(wait([&] { return server->is_running(); }));
  }
  void TearDown() override {
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    released.notify_all();
    if (server) server->stop();
    if (listener.joinable()) listener.join();
  }
  static bool wait(const std::function<bool()>& condition) {
    for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
      if (condition()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return condition();
  }
  HttpResponse get(const std::string& path, bool trusted) {
    return test::exchange(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\n" +
                                    (trusted ? "X-Trust: yes\r\n" : "") + "\r\n");
  }

  std::unique_ptr<app::BoundedHttpServer> server;
  std::thread listener;
  int port = 0;
  std::atomic<int> holding{0};
  std::mutex mutex;  // guards release
  std::condition_variable released;
  bool release = false;
};

TEST_F(BoundedServer, RequestsWithoutCredentialsLeaveWorkersForThoseWithThem) {
  start(3, 2);
  std::vector<std::future<HttpResponse>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::async(std::launch::async, [this] { return get("/hold", false); }));
  }
  ASSERT_TRUE(wait([&] { return holding == 2; }));
  // Two untrusted requests hold their share, two more wait; a trusted one is served now.
  const HttpResponse quick = get("/quick", true);
  EXPECT_EQ(quick.status, 200);
  EXPECT_EQ(quick.body, "quick");
  EXPECT_EQ(holding, 2);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  for (auto& h : held) EXPECT_EQ(h.get().body, "held");
  EXPECT_EQ(holding, 4);
}

TEST_F(BoundedServer, AHandlerThatThrowsGivesA500WithoutItsText) {
  start(2, 1);
  const HttpResponse res = get("/throw", true);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.head.find("secret-file"), std::string::npos) << res.head;
  EXPECT_EQ(res.body.find("secret-file"), std::string::npos) << res.body;
  EXPECT_EQ(res.body, "Internal Server Error\n");
}

}  // namespace
}  // namespace qiro::test
