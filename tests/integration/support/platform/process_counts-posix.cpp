// Linux: the entries of /proc/self/fd and /proc/self/task.
#include <dirent.h>

#include "integration/support/process_counts.hpp"

namespace qiro::test {
namespace {

std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace

std::size_t open_handle_count() {
  return count_entries("/proc/self/fd");
}

std::size_t thread_count() {
  return count_entries("/proc/self/task");
}

}  // namespace qiro::test
