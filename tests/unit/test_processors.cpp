// The processors a process may use: its affinity, not the machine's count, so that a program
// started on fewer processors (taskset, a container, a job object) chooses as it would on a
// machine of that size.
#include <gtest/gtest.h>

#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

#include "platform/processors.hpp"

namespace qiro::app {
namespace {

TEST(UsableProcessors, FollowsTheAffinityAndIsNeverZero) {
  const unsigned all = usable_processors();
  EXPECT_GE(all, 1u);
  const unsigned online = std::thread::hardware_concurrency();
  if (online > 0) {
    EXPECT_LE(all, online);
  }

#ifdef _WIN32
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  ASSERT_NE(::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask), 0);
  const DWORD_PTR lowest = process_mask & (~process_mask + 1);
  if (::SetProcessAffinityMask(::GetCurrentProcess(), lowest) == 0) {
    GTEST_SKIP() << "the affinity cannot be changed here";
  }
  const unsigned one = usable_processors();
  ::SetProcessAffinityMask(::GetCurrentProcess(), process_mask);
  EXPECT_EQ(one, 1u);
#elif defined(__linux__)
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t single;
  CPU_ZERO(&single);
  CPU_SET(first, &single);
  ASSERT_EQ(::sched_setaffinity(0, sizeof single, &single), 0);
  const unsigned one = usable_processors();
  ::sched_setaffinity(0, sizeof before, &before);
  EXPECT_EQ(one, 1u);
  EXPECT_EQ(all, static_cast<unsigned>(CPU_COUNT(&before)));
#endif
}

}  // namespace
}  // namespace qiro::app
