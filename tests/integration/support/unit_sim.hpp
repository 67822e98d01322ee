// Test and benchmark fixture that runs one qiro-unit-sim process: starts it (optionally inside
// a network namespace), waits for its READY line, and kills and reaps it on stop() and in the
// destructor, on every path. No test framework.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace qiro::test {

class UnitSim {
 public:
  // Starts the simulator with --mgmt-port 0 --disc-port 0 (and --bind 127.0.0.1 unless a
  // namespace is given) followed by `args`, so later flags in `args` override these. It also
  // passes --exit-on-stdout-close: the simulator ends by itself when this process dies.
  // With `netns` set the program runs as `ip netns exec <netns> qiro-unit-sim ...`.
  // Throws std::runtime_error when the binary is missing, the process ends early, or no
  // READY line arrives within ready_timeout.
  explicit UnitSim(std::vector<std::string> args = {}, std::string netns = {},
                   std::chrono::milliseconds ready_timeout = std::chrono::seconds(5));
  ~UnitSim();
  UnitSim(const UnitSim&) = delete;
  UnitSim& operator=(const UnitSim&) = delete;

  // The address to connect to: the management address of the READY line, with the wildcard
  // 0.0.0.0 given as 127.0.0.1.
  const std::string& host() const { return host_; }
  std::uint16_t mgmt_port() const { return mgmt_port_; }
  std::uint16_t disc_port() const { return disc_port_; }  // 0 with --no-discovery
  long pid() const { return pid_; }
  const std::string& ready_line() const { return ready_line_; }

  // True while the process has not ended.
  bool running();

  // Asks it to end, then kills it if it has not ended within a short wait; reaps it.
  // Idempotent.
  void stop();

  // The simulator binary: $QIRO_UNIT_SIM, else the build's default when compiled with
  // QIRO_UNIT_SIM_DEFAULT (benchmarks), else empty.
  static std::string binary_path();

 private:
  void wait_ready(std::chrono::milliseconds timeout);

  std::unique_ptr<ChildProcess> process_;
  long pid_ = -1;
  std::string host_;
  std::uint16_t mgmt_port_ = 0;
  std::uint16_t disc_port_ = 0;
  std::string ready_line_;
};

}  // namespace qiro::test
