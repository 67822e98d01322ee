// Queries racing connects and disconnects: every query works on the client it read, so a
// concurrent disconnect never frees what it uses, and every answer is a well-formed result;
// a status read over a connection that was replaced meanwhile is not taken for the new one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "integration/support/fake_unit.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "unit/support/protocol_bridge_test_access.hpp"
#include "unit/support/temp_dir.hpp"

namespace qiro::app {
namespace {

using Access = ProtocolBridgeTestAccess;

// Stops one chosen thread at its next allocation once armed, until released: the way to hold
// a thread between two steps of an operation that has no wait of its own between them. The
// global allocation functions of this test program are replaced for it; every other thread,
// and the chosen one before it is armed, allocates as usual.
class AllocationTrap {
 public:
  static void arm(std::thread::id thread) {
    std::lock_guard lock(mutex_);
    held_ = released_ = false;
    chosen_ = thread;
    armed_ = true;
  }
  static bool wait_until_held(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [] { return held_; });
  }
  static void release() {
    {
      std::lock_guard lock(mutex_);
      armed_ = false;
      released_ = true;
    }
    changed_.notify_all();
  }

  // Called by every allocation; stops the chosen thread once, without allocating itself.
  static void pass() {
    if (!armed_.load(std::memory_order_acquire)) return;
    std::unique_lock lock(mutex_);
    if (!armed_ || chosen_ != std::this_thread::get_id()) return;
    armed_ = false;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [] { return released_; });
  }

 private:
  static inline std::atomic<bool> armed_{false};
  static inline std::mutex mutex_;  // guards chosen_, held_ and released_
  static inline std::condition_variable changed_;
  static inline std::thread::id chosen_;
  static inline bool held_ = false;
  static inline bool released_ = false;
};

void* allocate(std::size_t size) {
  AllocationTrap::pass();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

// Out of line: inlined into a caller of operator new, the call to free reads to the compiler
// as a mismatched deallocation.
[[gnu::noinline]] void deallocate(void* p) noexcept {
  std::free(p);
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// A query's answer is its success form or one of its numbered failures, never anything else.
bool well_formed(const Json& r, const char* data_key, const std::vector<std::string>& prefixes) {
  if (r.value("success", false))
    return r.size() == 2 && r.contains(data_key) && r[data_key].is_object();
  if (r.size() != 2 || !r["error"].is_string()) return false;
  const std::string error = r["error"];
  if (error == "[Error 101] Not connected to a device") return true;
  for (const auto& p : prefixes) {
    if (starts_with(error, p)) return true;
  }
  return false;
}

TEST(BridgeConnectionConcurrency, QueriesRaceConnectAndDisconnect) {
  qiro::test::TempDir dir;
  ProtocolBridge bridge(dir.path() / "settings.json");
  qiro::test::FakeUnit unit;

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!done) {
        Json s = bridge.get_status();
        Json te = bridge.get_telemetry();
        Json c = bridge.get_config();
        if (!well_formed(s, "status", {"[Error 201] ", "[Error 202] "})) ++bad;
        if (!well_formed(te, "telemetry", {"[Error 205] ", "[Error 206] "})) ++bad;
        if (!well_formed(c, "config", {"[Error 203] ", "[Error 204] ", "[Error 207] "})) ++bad;
        answered += 3;
      }
    });
  }
  // Discovery results arrive while connects read the cache to remember the unit.
  threads.emplace_back([&] {
    for (int i = 0; !done; ++i) {
      Access::cached_devices(bridge).put(unit.host(), Json{{"ip", unit.host()},
                                                           {"mac", "02:00:00:00:00:01"},
                                                           {"model", "QIRO Mg24"},
                                                           {"is_pro", i % 2 == 0}});
    }
  });

  int connected = 0;
  for (int round = 0; round < 30; ++round) {
    Json r = bridge.connect_bridge(unit.host(), unit.port(), 1.0);
    if (r["success"] == true) ++connected;
    if (round % 3 == 2) bridge.disconnect_bridge();
  }
  done = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(connected, 30);
  EXPECT_EQ(bad, 0);
  EXPECT_GT(answered, 0);
  // 30 installs, 20 closes of the same unit by a reconnect, 10 disconnects.
  EXPECT_EQ(Access::generation(bridge), 60);
}

TEST(BridgeConnectionConcurrency, AStatusReadOfAReplacedConnectionIsNotTakenForTheNewUnit) {
  qiro::test::TempDir dir;
  ProtocolBridge bridge(dir.path() / "settings.json");
  qiro::test::FakeUnit first;
  qiro::test::FakeUnit second("127.0.0.2");
  ASSERT_EQ(bridge.connect_bridge(first.host(), first.port(), 5.0)["success"], true);
  auto recovering = qiro::test::recovery_status();
  recovering.set_hostname("first-unit");
  first.set_status(recovering);
  first.hold(qiro::PKT_TYPE_STATUS_REQ);
  first.clear();

  // get_status on the first unit has its answer in hand when the second unit becomes the
  // active one, and only then goes on to record it.
  Json read;
  std::thread reader([&] { read = bridge.get_status(); });
  struct Joined {
    std::thread& thread;
    ~Joined() {
      AllocationTrap::release();
      if (thread.joinable()) thread.join();
    }
  } joined{reader};
  ASSERT_TRUE(first.wait_for(qiro::PKT_TYPE_STATUS_REQ));
  // From its request on the reader allocates nothing until it has taken the answer.
  AllocationTrap::arm(reader.get_id());
  first.release(qiro::PKT_TYPE_STATUS_REQ);
  ASSERT_TRUE(AllocationTrap::wait_until_held(std::chrono::seconds(5)));
  const Json connected = bridge.connect_bridge(second.host(), second.port(), 5.0);
  ASSERT_EQ(connected["success"], true) << connected.dump();
  AllocationTrap::release();
  reader.join();

  // The caller gets what it read; the bridge still judges the second unit by its own status.
  ASSERT_EQ(read["success"], true) << read.dump();
  EXPECT_EQ(read["status"]["hostname"], "first-unit");
  const auto active = Access::active_status(bridge);
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(active->hostname, "qiro-test");
  EXPECT_EQ(bridge.get_config()["success"], true) << "judged as a recovery unit";
}

}  // namespace
}  // namespace qiro::app

// The allocation functions of this program, so that AllocationTrap sees every allocation.
void* operator new(std::size_t size) {
  return qiro::app::allocate(size);
}
void* operator new[](std::size_t size) {
  return qiro::app::allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return qiro::app::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return qiro::app::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  qiro::app::deallocate(p);
}
void operator delete[](void* p) noexcept {
  qiro::app::deallocate(p);
}
void operator delete(void* p, std::size_t) noexcept {
  qiro::app::deallocate(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  qiro::app::deallocate(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  qiro::app::deallocate(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  qiro::app::deallocate(p);
}
