// What the test process holds right now, for tests that prove nothing outlives a close: its
// open descriptors and its threads.
#pragma once

#include <cstddef>

namespace qiro::test {

// POSIX: every open descriptor. Windows: the open sockets, since the runtime opens and
// closes other kernel handles (events, thread handles) on its own at any time.
std::size_t open_handle_count();
std::size_t thread_count();

}  // namespace qiro::test
