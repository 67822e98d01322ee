// A program started by a test: its standard input and output as pipes (standard error to a
// file or inherited), reads with a time limit, and kill-and-reap on every path. The POSIX
// version spawns with posix_spawnp; the Windows one uses CreateProcessW inside a job object
// that kills the child when the test process ends, however it ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qiro::test {

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH
  // Environment changes: set (value) or removed (nothing); the rest is inherited.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  bool pipe_stdin = true;  // else standard input is the null device
  bool pipe_stdout = true;
  bool stderr_to_stdout = false;                     // with pipe_stdout: both into one pipe
  std::optional<std::filesystem::path> stderr_file;  // else inherited
};

class ChildProcess {
 public:
  // Throws std::runtime_error when the program cannot be started.
  explicit ChildProcess(const ChildOptions& options);
  // Closes standard input, kills the process if it is still running, and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes everything to standard input; false when the pipe is gone.
  bool write_stdin(std::string_view data);
  void close_stdin();
  // Whatever standard output has ready within `limit`: some bytes, an empty text once the
  // output has ended, or nothing when no byte came in time.
  std::optional<std::string> read_stdout(std::chrono::milliseconds limit);
  // The next line of standard output without its "\n"; nothing when no whole line came
  // within `limit` or the output ended first. Bytes after the line are kept for the next read.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);

  // The exit status (128 + signal after a POSIX signal), or nothing after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  bool running();
  // Asks the process to end (SIGTERM; on Windows, where there is no such request, it is
  // terminated), then waits up to `grace` before killing it outright; reaps it.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(2));
  // The system's process id (still valid after the process ended).
  long pid() const;

  struct Impl;

 private:
  // What the platform's pipe has ready within `limit`, as read_stdout describes.
  std::optional<std::string> read_pipe(std::chrono::milliseconds limit);

  std::unique_ptr<Impl> impl_;
  std::string pending_;  // output read past the last line read_line returned
};

// Exit status and combined stdout/stderr of a command run to its end.
struct CommandResult {
  int status = -1;
  std::string output;
};

CommandResult run_command(const std::vector<std::string>& argv);

// Whether a process with this id is still alive (not yet ended or reaped).
bool process_exists(long pid);

// The id of the running test process.
long current_process_id();

}  // namespace qiro::test
