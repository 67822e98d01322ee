// POSIX: on Linux the process's affinity mask (a program started by taskset or in a
// container may use fewer processors than the machine has), elsewhere the processors online.
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

#include "platform/processors.hpp"

namespace qiro::app {

unsigned usable_processors() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  const unsigned online = std::thread::hardware_concurrency();
  return online > 0 ? online : 1;
}

}  // namespace qiro::app
