// The periodic discovery service with its event loop on a thread of its own, probing
// loopback peers (a simulator, a scripted responder) by unicast.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "integration/support/probe_responder.hpp"
#include "integration/support/unit_sim.hpp"
#include "qiro/discovery.hpp"
#include "unit/support/log_capture.hpp"

namespace qiro {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Snapshot = DiscoveryService::Snapshot;

// An io_context run by a thread of its own until the fixture ends.
class ServiceLoop : public ::testing::Test {
 protected:
  ServiceLoop() : thread_([this] { io_.run(); }) {}
  ~ServiceLoop() override {
    work_.reset();
    thread_.join();
  }

  // Runs a coroutine on the loop and waits for its end.
  template <class MakeAwaitable>
  void on_loop(MakeAwaitable make) {
    asio::co_spawn(io_, make(), asio::use_future).get();
  }
  // Runs fn on the loop thread and returns its result.
  template <class F>
  auto read_on_loop(F fn) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

// Snapshots a listener received, readable from the test thread.
struct Recorder {
  std::mutex mutex;  // guards snapshots
  std::condition_variable changed;
  std::vector<Snapshot> snapshots;

  DiscoveryService::Listener listener() {
    return DiscoveryService::make_listener([this](const Snapshot& s) {
      std::lock_guard lock(mutex);
      snapshots.push_back(s);
      changed.notify_all();
    });
  }
  // Waits until a snapshot satisfies pred; returns it, or nothing after `limit`.
  std::optional<Snapshot> wait_for(const std::function<bool(const Snapshot&)>& pred,
                                   std::chrono::milliseconds limit = 3s) {
    std::unique_lock lock(mutex);
    std::optional<Snapshot> hit;
    changed.wait_for(lock, limit, [&] {
      for (const Snapshot& s : snapshots) {
        if (pred(s)) hit = s;
      }
      return hit.has_value();
    });
    return hit;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return snapshots.size();
  }
};

std::vector<std::string> hostnames(const Snapshot& s) {
  std::vector<std::string> out;
  for (const auto& unit : s) out.push_back(unit.hostname);
  return out;
}

using DiscoveryServiceTest = ServiceLoop;

TEST_F(DiscoveryServiceTest, FindsTheSimulatorAndNotifiesPastAThrowingListener) {
  test::UnitSim sim({"--quiet", "--mac", "02:51:00:00:0A:01", "--announce-units", "2"});
  DiscoveryService service(sim.disc_port(), "127.0.0.1");
  qiro::test::LogCapture log("qiro.discovery");

  std::atomic<int> thrower_calls{0};
  auto thrower = DiscoveryService::make_listener([&](const Snapshot&) {
    ++thrower_calls;
    throw std::runtime_error("listener broke");
  });
  Recorder recorder;
  auto recording = recorder.listener();
  service.add_listener(thrower);
  service.add_listener(recording);
  service.add_listener(recording);  // already registered: still called once per announcement

  on_loop([&] { return service.start(0.2); });
  auto both = recorder.wait_for([](const Snapshot& s) { return s.size() == 2; });
  on_loop([&] { return service.stop(); });

  ASSERT_TRUE(both.has_value());
  EXPECT_EQ((*both)[0].mac, "02:51:00:00:0A:01");
  EXPECT_EQ((*both)[0].config_port, sim.mgmt_port());
  EXPECT_EQ(thrower_calls.load(), static_cast<int>(recorder.count()));
  // The first announcement gives a snapshot of one unit, every later one of both.
  {
    std::lock_guard lock(recorder.mutex);
    EXPECT_THAT(recorder.snapshots.front(), SizeIs(1));
  }
  bool logged = false;
  for (const std::string& line : log.lines()) {
    logged |= line.find("error Error in discovery listener callback: listener broke") !=
              std::string::npos;
  }
  EXPECT_TRUE(logged);
  EXPECT_FALSE(service.running());
  EXPECT_EQ(read_on_loop([&] { return service.devices().size(); }), 2u);
}

TEST_F(DiscoveryServiceTest, StopEndsProbingAndDevicesAndListenersSurviveARestart) {
  // Phase 0 announces unit A (plus one with a wrong magic); phase 1 an updated A and unit B.
  std::atomic<int> phase{0};
  test::ProbeResponder responder([&](int) {
    auto a = test::announcement("\xAA\x00\x00\x00\x00\x01"s, "\x0A\x00\x00\x01"s, "a-old");
    auto bad = test::announcement("\xCC\x00\x00\x00\x00\x03"s, "\x0A\x00\x00\x03"s, "bad");
    bad.set_magic(DISC_MAGIC + 1);
    if (phase == 0) return std::vector<Bytes>{test::announce_frame(a) + test::announce_frame(bad)};
    a.set_hostname("a-new");
    auto b = test::announcement("\xBB\x00\x00\x00\x00\x02"s, "\x0A\x00\x00\x02"s, "b");
    return std::vector<Bytes>{test::announce_frame(b), test::announce_frame(a)};
  });
  DiscoveryService service(responder.port(), "127.0.0.1");
  Recorder recorder;
  service.add_listener(recorder.listener());

  on_loop([&] { return service.start(0.1); });
  on_loop([&] { return service.start(0.1); });  // running already: nothing changes
  ASSERT_TRUE(recorder.wait_for([](const Snapshot& s) { return !s.empty(); }).has_value());
  EXPECT_GT(read_on_loop([&] { return service.transport_count(); }), 0u);
  on_loop([&] { return service.stop(); });
  on_loop([&] { return service.stop(); });  // stopped already: nothing changes
  EXPECT_EQ(read_on_loop([&] { return service.transport_count(); }), 0u);

  // No probe leaves a stopped service. Probes sent before the stop may still wait in the
  // responder's queue, so the count is taken once those are in.
  const std::size_t probes_at_stop = responder.settled_probe_count();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(responder.probe_count(), probes_at_stop);
  EXPECT_THAT(hostnames(read_on_loop([&] { return service.devices().records(); })),
              ElementsAre("a-old"));

  phase = 1;
  on_loop([&] { return service.start(0.1); });
  auto updated = recorder.wait_for(
      [](const Snapshot& s) { return s.size() == 2 && s[0].hostname == "a-new"; });
  on_loop([&] { return service.stop(); });
  ASSERT_TRUE(updated.has_value());
  EXPECT_THAT(hostnames(*updated), ElementsAre("a-new", "b"));
  EXPECT_EQ(updated->at(0).ip, "10.0.0.1");
}

TEST_F(DiscoveryServiceTest, RemovedListenerIsNotCalledAndProbesRepeatEveryInterval) {
  test::ProbeResponder responder([](int) {
    return std::vector<Bytes>{test::announce_frame(
        test::announcement("\xAA\x00\x00\x00\x00\x09"s, "\x0A\x00\x00\x09"s, "u"))};
  });
  DiscoveryService service(responder.port(), "127.0.0.1");
  Recorder kept;
  Recorder removed;
  auto removed_listener = removed.listener();
  service.add_listener(kept.listener());
  service.add_listener(removed_listener);
  service.remove_listener(removed_listener);
  service.remove_listener(removed_listener);  // not registered: nothing happens

  on_loop([&] { return service.start(0.1); });
  std::this_thread::sleep_for(550ms);
  on_loop([&] { return service.stop(); });

  EXPECT_GT(kept.count(), 0u);
  EXPECT_EQ(removed.count(), 0u);
  // Every socket probes at once and then every 0.1 s: several sweeps per socket.
  for (const auto& [sender, probes] : responder.probes_by_sender()) {
    EXPECT_GE(probes.size(), 3u) << sender;
    EXPECT_EQ(probes.front().data, build_discovery_probe());
  }
}

TEST_F(DiscoveryServiceTest, DestroyingARunningServiceStopsItsWork) {
  test::ProbeResponder responder([](int) {
    return std::vector<Bytes>{test::announce_frame(
        test::announcement("\xAA\x00\x00\x00\x00\x05"s, "\x0A\x00\x00\x05"s, "u"))};
  });
  auto service = std::make_unique<DiscoveryService>(responder.port(), "127.0.0.1");
  Recorder recorder;
  service->add_listener(recorder.listener());
  on_loop([&] { return service->start(0.05); });
  ASSERT_TRUE(recorder.wait_for([](const Snapshot& s) { return !s.empty(); }).has_value());
  read_on_loop([&] {
    service.reset();
    return true;
  });
  std::this_thread::sleep_for(150ms);
  const std::size_t probes = responder.probe_count();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(responder.probe_count(), probes);
}

}  // namespace
}  // namespace qiro
