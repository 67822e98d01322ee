/*
 * Runs a command to its end and returns its exit status with standard output and standard error in
 * one text.
 */
#include "integration/support/child_process.hpp"

#include <stdexcept>

namespace qiro::test {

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
      // Reading until the output ends comes before the wait, so a child with much output cannot
      // block on a full pipe.
      if (!chunk || chunk->empty()) break;
      result.output += *chunk;
    }
    result.status = child.wait_exit(std::chrono::hours(1)).value_or(-1);
  } catch (const std::runtime_error& e) {
    // A std::runtime_error, such as from a failed start, becomes status 127, the shell's code for
    // a command not found, with the message as output.
    result.status = 127;
    result.output = e.what();
  }
  return result;
}

}  // namespace qiro::test
