// What the test process holds right now, for tests that prove nothing outlives a close: its
// open descriptors, its threads and the client readers still running.
#pragma once

#include <cstddef>

namespace qiro::test {

// POSIX: every open descriptor. Windows: the open sockets, since the runtime opens and
// closes other kernel handles (events, thread handles) on its own at any time.
std::size_t open_handle_count();
std::size_t thread_count();

// The process's descriptors and threads at a quiet moment.
struct Footprint {
  std::size_t handles;
  std::size_t threads;
};

// Waits until no client reader runs (one that an earlier close left behind ends at its next
// receive pass), then takes the counts. A thread in its last instructions may still be
// counted, so a footprint can be one higher than the true resting state, never lower.
Footprint quiet_footprint();

// Waits (up to 20 s) until no client reader runs and the descriptors and threads are back to
// at most `before`, then checks exactly that. "At most": `before` may have counted a thread
// that was ending; anything left behind still shows as a count above it.
void expect_nothing_left_behind(const Footprint& before);

}  // namespace qiro::test
