// One client shared by several threads: commands at once, log lines meanwhile, and close
// racing the commands. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/process_counts.hpp"
#include "integration/test_client_peer.hpp"
#include "qiro/client.hpp"

namespace {

using namespace std::chrono_literals;
using qiro::BridgeClient;
using qiro::Bytes;
using qiro::test::RawPeer;
using qiro::test::serialised;
using qiro::test::status_payload;

// Answers every request like a unit, switching to each new connection, until stopped.
// Counts the frames it saw and pushes a numbered log line after every fifth request.
class Responder {
 public:
  Responder() : thread_([this] { run(); }) {}
  ~Responder() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }
  int frames() const { return frames_.load(); }
  int logs_sent() const { return logs_.load(); }
  std::size_t stray_bytes() const { return stray_.load(); }
  int connections() const { return connections_.load(); }

 private:
  void run() {
    while (!stop_) {
      if (peer_.accept(0.0)) connections_ = peer_.accepted();
      if (peer_.accepted() == 0) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      auto f = peer_.next_frame(0.02);
      stray_ = peer_.stray_bytes();
      if (!f) continue;
      ++frames_;
      try {
        switch (f->type) {
          case qiro::PKT_TYPE_STATUS_REQ:
          case qiro::PKT_TYPE_SET_TX_POWER:
            peer_.send_frame(qiro::PKT_TYPE_STATUS_RESP, status_payload());
            break;
          case qiro::PKT_TYPE_TELEMETRY_REQ:
            peer_.send_frame(qiro::PKT_TYPE_TELEMETRY_RESP);
            break;
          default:
            break;
        }
        if (frames_ % 5 == 0) {
          peer_.send_frame(qiro::PKT_TYPE_LOG_MESSAGE, "line " + std::to_string(logs_.load()));
          ++logs_;
        }
      } catch (const std::system_error&) {
        // The client closed this connection; the next one is accepted above.
      }
    }
  }

  RawPeer peer_;
  const int port_ = peer_.port();
  std::atomic<bool> stop_{false};
  std::atomic<int> frames_{0};
  std::atomic<int> logs_{0};
  std::atomic<int> connections_{0};
  std::atomic<std::size_t> stray_{0};
  std::thread thread_;  // last: started after the members it uses
};

TEST(ClientConcurrency, CommandsFromSeveralThreadsShareOneConnection) {
  Responder unit;
  std::mutex lines_mutex;  // guards lines
  std::vector<std::string> lines;
  BridgeClient client("127.0.0.1", unit.port(), 3.0, [&](const std::string& line) {
    std::lock_guard lock(lines_mutex);
    lines.push_back(line);
  });

  constexpr int THREADS = 6;
  constexpr int ROUNDS = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < THREADS; ++t) {
    workers.emplace_back([&, t] {
      const Bytes big(3000, static_cast<char>('a' + t));  // large frames would show interleaving
      for (int i = 0; i < ROUNDS; ++i) {
        try {
          if (!client.get_status()) ++failures;
          if (!client.set_tx_power(i % 20)) ++failures;
          if (!client.get_telemetry()) ++failures;
          client.send_cmd(0x42, big);
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& w : workers) w.join();

  EXPECT_EQ(failures.load(), 0);
  // Every frame arrives whole: nothing between them that belongs to no frame.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (unit.frames() < THREADS * ROUNDS * 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(unit.frames(), THREADS * ROUNDS * 4);
  EXPECT_EQ(unit.stray_bytes(), 0u);
  EXPECT_EQ(unit.connections(), 1);

  client.close();
  std::lock_guard lock(lines_mutex);
  ASSERT_FALSE(lines.empty());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i], "line " + std::to_string(i)) << "log lines out of order";
  }
}

TEST(ClientConcurrency, CloseRacingCommandsNeverHangsOrCrashes) {
  // One exchange first: the runtime (ThreadSanitizer's among them) may start a thread of its
  // own for the life of the process on first use, which is no reader.
  {
    Responder warm_up;
    BridgeClient client("127.0.0.1", warm_up.port(), 0.5);
    client.get_status();
    client.close();
  }
  const qiro::test::Footprint before = qiro::test::quiet_footprint();
  {
    Responder unit;
    BridgeClient client("127.0.0.1", unit.port(), 0.5);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
      workers.emplace_back([&] {
        while (!stop) {
          try {
            if (client.get_status()) ++answered;
            client.ping();
          } catch (const std::system_error&) {
            // A reconnect may race a close; the next round tries again.
          }
        }
      });
    }
    std::thread closer([&] {
      for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(15ms);
        client.close();
        if (i % 3 == 0) client.set_log_callback([](const std::string&) {});
        if (i % 3 == 1) client.set_log_callback({});
      }
      stop = true;
    });
    closer.join();
    for (auto& w : workers) w.join();
    client.close();
    EXPECT_GT(answered.load(), 0);
    EXPECT_GT(unit.connections(), 1) << "commands reconnected after each close";
  }
  // A reader that close had to leave behind (its join limit passed on a loaded machine)
  // ends at its next receive pass; none may linger beyond that.
  qiro::test::expect_nothing_left_behind(before);
}

}  // namespace
