// The settings file's lock: exclusive between two holders in one process (as between
// processes), released with its holder, waited for a bounded time, private to its owner, and
// refused with the system's error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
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
    FileLock first(path, 1s);
    second = std::thread([&] {
      FileLock lock(path, 120s);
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
  EXPECT_THROW(FileLock(dir / "missing-folder" / "settings.json.lock", 1s), std::system_error);
}

TEST(FileLock, AHolderThatNeverLetsGoEndsTheWaitWithAnError) {
  qiro::test::TempDir dir;
  const auto path = dir / "settings.lock";
  {
    FileLock holder(path, 1s);
    try {
      FileLock waiter(path, 100ms);
      ADD_FAILURE() << "the lock was granted while held";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::errc::resource_unavailable_try_again);
      EXPECT_TRUE(std::string(error.what())
                      .starts_with("'" + path.string() + "' is still held by another program"))
          << error.what();
    }
  }
  // The refused waiter left nothing behind that keeps the next one out.
  EXPECT_NO_THROW(FileLock(path, 100ms));
}

#ifndef _WIN32
TEST(FileLock, TheLockFileIsReadableAndWritableByItsOwnerOnly) {
  qiro::test::TempDir dir;
  const auto mode = [](const std::filesystem::path& path) {
    return std::filesystem::status(path).permissions() & std::filesystem::perms::all;
  };
  const auto created = dir / "new.lock";
  { FileLock lock(created, 1s); }
  EXPECT_EQ(mode(created),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // One that an earlier version left open to others is closed to them.
  const auto earlier = dir / "earlier.lock";
  qiro::test::write_bytes(earlier, "");
  std::filesystem::permissions(
      earlier, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                   std::filesystem::perms::group_read | std::filesystem::perms::others_read |
                   std::filesystem::perms::others_write);
  { FileLock lock(earlier, 1s); }
  EXPECT_EQ(mode(earlier),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}
#endif

}  // namespace
}  // namespace qiro::app
