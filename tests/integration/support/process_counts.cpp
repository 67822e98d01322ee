#include "integration/support/process_counts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "qiro/client.hpp"

namespace qiro::test {
namespace {

using namespace std::chrono_literals;

bool at_rest(const Footprint* before) {
  if (qiro::BridgeClient::running_readers() != 0) return false;
  return before == nullptr ||
         (open_handle_count() <= before->handles && thread_count() <= before->threads);
}

void wait_for_rest(const Footprint* before) {
  // Generous: a reader left behind ends within one receive pass, but a loaded machine (or
  // the one wine server of a parallel run) can stretch that to seconds.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!at_rest(before) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

Footprint quiet_footprint() {
  wait_for_rest(nullptr);
  return Footprint{open_handle_count(), thread_count()};
}

void expect_nothing_left_behind(const Footprint& before) {
  wait_for_rest(&before);
  EXPECT_EQ(qiro::BridgeClient::running_readers(), 0u) << "a reader outlived its client";
  EXPECT_LE(open_handle_count(), before.handles) << "a descriptor was left open";
  EXPECT_LE(thread_count(), before.threads) << "a thread was left running";
}

}  // namespace qiro::test
