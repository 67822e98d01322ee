// The settings file's lock: exclusive between two holders in one process (as between
// processes), released with its holder, and refused with the system's error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "platform/file_lock.hpp"
#include "unit/support/temp_dir.hpp"

namespace qiro::app {
namespace {

using namespace std::chrono_literals;

TEST(FileLock, ASecondHolderWaitsUntilTheFirstIsGone) {
  qiro::test::TempDir dir;
  const auto path = dir / "settings.json.lock";
  std::atomic<bool> second_holds{false};
  std::thread second;
  {
    FileLock first(path);
    second = std::thread([&] {
      FileLock lock(path);
      second_holds = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(second_holds) << "the lock was granted twice";
  }
  second.join();
  EXPECT_TRUE(second_holds);
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(FileLock, ALockFileThatCannotBeMadeThrowsASystemError) {
  qiro::test::TempDir dir;
  EXPECT_THROW(FileLock(dir / "missing-folder" / "settings.json.lock"), std::system_error);
}

}  // namespace
}  // namespace qiro::app
