/*
 * Builds line reads and one-shot command runs on the platform's read_pipe and wait_exit. Both
 * readers draw on pending_ before the pipe, so calls to them can be mixed without losing or
 * reordering output. run_command drains the output before waiting for the exit, since a child
 * blocked on a full pipe would never end.
 */
#include "support/child_process.hpp"

#include <stdexcept>
#include <utility>

namespace qiro::test {

std::optional<std::string> ChildProcess::read_stdout(std::chrono::milliseconds limit) {
  if (!pending_.empty()) return std::exchange(pending_, {});
  return read_pipe(limit);
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto nl = pending_.find('\n');
  while (nl == std::string::npos) {
    // Rounds down, so less than 1 ms left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const auto chunk = read_pipe(left);
    if (!chunk) continue;
    // An unfinished last line stays in pending_, where read_stdout can still fetch it.
    if (chunk->empty()) return std::nullopt;
    pending_ += *chunk;
    nl = pending_.find('\n');
  }
  std::string line = pending_.substr(0, nl);
  pending_.erase(0, nl + 1);
  return line;
}

CommandResult run_command(const std::vector<std::string>& argv) {
  CommandResult result;
  try {
    ChildOptions options;
    options.argv = argv;
    options.pipe_stdin = false;
    options.stderr_to_stdout = true;
    ChildProcess child(options);
    for (;;) {
      auto chunk = child.read_stdout(std::chrono::hours(1));
      if (!chunk || chunk->empty()) break;
      result.output += *chunk;
    }
    result.status = child.wait_exit(std::chrono::hours(1)).value_or(-1);
  } catch (const std::runtime_error& e) {
    // Shells also use 127 for a command that was not found.
    result.status = 127;
    result.output = e.what();
  }
  return result;
}

}  // namespace qiro::test
