// An anonymous pipe as a pair of C runtime descriptors (binary on Windows), and a wait for
// its read end with a time limit, for tests that talk to a transport over descriptors.
#pragma once

#include <chrono>

namespace qiro::test {

struct PipeEnds {
  int read_fd = -1;
  int write_fd = -1;
};

// Throws std::runtime_error.
PipeEnds make_pipe();
void close_descriptor(int fd);
// True when the read end has data or its writer is gone, within `limit`.
bool wait_readable(int read_fd, std::chrono::milliseconds limit);

}  // namespace qiro::test
