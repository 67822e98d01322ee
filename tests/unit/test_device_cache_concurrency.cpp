// The discovery cache under concurrent writers and readers: no entry is ever seen half
// written, replacements keep their place, and readers always see a consistent list.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "protocol_bridge/device_cache.hpp"

namespace qiro::app {
namespace {

using Json = nlohmann::ordered_json;

// Builds an entry whose mac and round both come from the same number, so a mixture of two writes
// can be noticed: round 250 goes with a mac ending in 50.
Json device(const std::string& ip, int round) {
  return Json{
      {"ip", ip}, {"mac", "00:00:00:00:00:" + std::to_string(round % 100)}, {"round", round}};
}

TEST(DeviceCache, ReplacedEntryKeepsItsPlace) {
  DeviceCache cache;
  cache.put("10.0.0.2", device("10.0.0.2", 1));
  cache.put("10.0.0.1", device("10.0.0.1", 1));
  // Replaces the first entry; values() must still list it first, with the new content.
  cache.put("10.0.0.2", device("10.0.0.2", 2));
  Json all = cache.values();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], device("10.0.0.2", 2));
  EXPECT_EQ(all[1], device("10.0.0.1", 1));
  EXPECT_EQ(cache.get("10.0.0.1"), device("10.0.0.1", 1));
  EXPECT_EQ(cache.get("10.0.0.9"), std::nullopt);
}

// Reads the addresses from the entries in the order of values(), so one comparison covers both
// content and order.
std::vector<std::string> ips(const Json& list) {
  std::vector<std::string> out;
  for (const Json& d : list) out.push_back(d["ip"].get<std::string>());
  return out;
}

TEST(DeviceCache, BeyondItsBoundTheEntrySeenLongestAgoMakesRoom) {
  DeviceCache cache(3);
  cache.put("10.0.0.1", device("10.0.0.1", 1));
  cache.put("10.0.0.2", device("10.0.0.2", 1));
  cache.put("10.0.0.3", device("10.0.0.3", 1));
  cache.put("10.0.0.1", device("10.0.0.1", 2));  // seen again: now the newest
  cache.put("10.0.0.4", device("10.0.0.4", 1));
  EXPECT_EQ(ips(cache.values()), (std::vector<std::string>{"10.0.0.1", "10.0.0.3", "10.0.0.4"}));
  EXPECT_EQ(cache.get("10.0.0.2"), std::nullopt);
  for (int i = 0; i < 1000; ++i) cache.put("10.1.0." + std::to_string(i), device("x", i));
  EXPECT_EQ(cache.size(), 3u);
}

TEST(DeviceCache, UnitsNotSeenForTheMaximumAgeAreGone) {
  // The cache reads this variable as its clock, so hours pass without waiting. It is captured by
  // reference and has to outlive the cache, hence its declaration first.
  DeviceCache::Clock::time_point now{};
  DeviceCache cache(10, std::chrono::hours(24), [&now] { return now; });
  cache.put("10.0.0.1", device("10.0.0.1", 1));
  cache.put("10.0.0.2", device("10.0.0.2", 1));
  now += std::chrono::hours(20);
  cache.put("10.0.0.2", device("10.0.0.2", 2));
  // The first entry is now one second short of 24 hours old and still listed. At exactly 24 hours
  // it is gone, while the second, refreshed at hour 20, is only 4 hours old.
  now += std::chrono::hours(4) - std::chrono::seconds(1);
  EXPECT_EQ(ips(cache.values()), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  now += std::chrono::seconds(1);
  EXPECT_EQ(ips(cache.values()), (std::vector<std::string>{"10.0.0.2"}));
  EXPECT_EQ(cache.get("10.0.0.1"), std::nullopt);
  // The second entry reaches 24 hours as well, and size() must leave it out without values() or
  // get() being called first.
  now += std::chrono::hours(20);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(DeviceCache, ReadersSeeWholeEntriesWhileWritersInsertAndReplace) {
  DeviceCache cache;
  constexpr int ROUNDS = 300;
  constexpr int ADDRESSES = 20;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};

  auto whole = [](const Json& d) {
    // Every entry is written as one object whose members agree with each other.
    return d.size() == 3 &&
           d["mac"] == "00:00:00:00:00:" + std::to_string(d["round"].get<int>() % 100);
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int r = 0; r < ROUNDS; ++r) {
        // Each writer has its own group of 20 addresses and goes through it 15 times, so both
        // inserting and replacing happen under the readers' eyes.
        std::string ip = "10.0." + std::to_string(w) + "." + std::to_string(r % ADDRESSES);
        cache.put(ip, device(ip, r));
      }
    });
  }
  for (int rd = 0; rd < 2; ++rd) {
    threads.emplace_back([&] {
      while (!done) {
        Json all = cache.values();
        for (const auto& d : all) {
          if (!whole(d)) ++bad;
        }
        // The address may not have been written yet; an empty result is no error.
        if (auto one = cache.get("10.0.1.3"); one && !whole(*one)) ++bad;
      }
    });
  }
  // The writers are joined first and done is set after them: the readers loop until they see it,
  // so joining them earlier would never return.
  threads[0].join();
  threads[1].join();
  done = true;
  threads[2].join();
  threads[3].join();

  EXPECT_EQ(bad, 0);
  // Both groups must fit within the default bound. Round 299 is the last one and 299 % 20 = 19, so
  // it went to the address ending in 19.
  EXPECT_EQ(cache.size(), static_cast<std::size_t>(2 * ADDRESSES));
  // The last round written for an address is the one kept.
  EXPECT_EQ(cache.get("10.0.0.19").value()["round"], ROUNDS - 1);
}

}  // namespace
}  // namespace qiro::app
