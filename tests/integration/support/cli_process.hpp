// Test fixture that runs the real `qiro` command line (path from QIRO_CLI_BIN) with its
// settings folder in a temporary directory, optionally inside a network namespace: to its end
// (run_cli), or started for a stream whose lines are read as they come and which a test
// interrupts like Ctrl+C (CliProcess). Kills and reaps the process on every path.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"

namespace qiro::test {

struct CliResult {
  using Json = nlohmann::ordered_json;

  std::optional<int> status;  // nothing: it did not end in time (and was killed)
  std::string out;            // standard output
  std::string err;            // standard error

  // Standard output as one JSON document, or each line as one (throws when it is not JSON).
  Json json() const;
  std::vector<Json> json_lines() const;
  // What a failed expectation shows: the status and both streams.
  std::string dump() const;
};

class CliProcess {
 public:
  // Starts `qiro ARGS...` with its settings folder in config_home; with netns set, as
  // `ip netns exec <netns> qiro ...`. Throws std::runtime_error when it cannot be started.
  // `env` adds variables to its environment.
  CliProcess(const std::filesystem::path& config_home, std::vector<std::string> args,
             std::string netns = {},
             std::vector<std::pair<std::string, std::optional<std::string>>> env = {});
  ~CliProcess();
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  // The next line of standard output; nothing when none came within `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // What Ctrl+C does at a terminal: SIGINT to the process (POSIX only).
  void interrupt();
  // Reads the rest of the output and waits for the end, at most `limit`; kills after it.
  CliResult finish(std::chrono::milliseconds limit);

  // Its standard error so far.
  std::string stderr_text() const;

  static std::string binary_path();

 private:
  std::unique_ptr<ChildProcess> _process;
  std::filesystem::path _stderr_path;
  std::string _out;  // lines handed out by read_line are kept here for finish()
};

// Runs `qiro ARGS...` to its end (killed after `limit`).
CliResult run_cli(const std::filesystem::path& config_home, std::vector<std::string> args,
                  std::string netns = {},
                  std::chrono::milliseconds limit = std::chrono::seconds(30));

// Whether SIGINT can be sent to a child here.
bool can_interrupt_children();

}  // namespace qiro::test
