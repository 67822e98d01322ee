/*
 * Runs the simulator as a child process and learns its ports from the first line it prints. The
 * constructor builds the argument list, spawns the child and hands over to wait_ready(), which
 * reads that line and fills in the address fields the accessors return. If the wait throws, the
 * child is stopped before the exception leaves, because the destructor does not run for an object
 * whose constructor failed. stop() drops the process object, which makes a second call harmless
 * and running() false from then on.
 */
#include "unit_sim.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace qiro::test {
namespace {

// "<ip>:<port>" after "key=" in the READY line; port 0 when the value is not an endpoint.
bool endpoint_after(const std::string& line, const std::string& key, std::string& ip,
                    std::uint16_t& port) {
  // The leading space lets the key match only as a whole field, never as the tail of a longer
  // name.
  const auto at = line.find(" " + key + "=");
  if (at == std::string::npos) return false;
  const auto start = at + key.size() + 2;
  const auto end = line.find(' ', start);
  // For the last field `end` is npos, which takes the rest of the line.
  const std::string value = line.substr(start, end == std::string::npos ? end : end - start);
  const auto colon = value.rfind(':');
  // A value without a colon still counts as found, with port 0. wait_ready() rejects that for mgmt
  // but accepts it for disc.
  if (colon == std::string::npos) {
    ip.clear();
    port = 0;
    return true;
  }
  ip = value.substr(0, colon);
  port = static_cast<std::uint16_t>(std::strtoul(value.c_str() + colon + 1, nullptr, 10));
  return true;
}

}  // namespace

std::string UnitSim::binary_path() {
  if (const char* env = std::getenv("QIRO_UNIT_SIM"); env && *env) return env;
#ifdef QIRO_UNIT_SIM_DEFAULT
  return QIRO_UNIT_SIM_DEFAULT;
#else
  return {};
#endif
}

UnitSim::UnitSim(std::vector<std::string> args, std::string netns,
                 std::chrono::milliseconds ready_timeout) {
  const std::string binary = binary_path();
  std::error_code ec;
  // With the error_code overload a bad path gives false, so the caller gets the message below and
  // not a filesystem_error.
  if (binary.empty() || !std::filesystem::is_regular_file(binary, ec)) {
    throw std::runtime_error("qiro-unit-sim not found (set QIRO_UNIT_SIM): '" + binary + "'");
  }
  ChildOptions options;
  if (!netns.empty()) options.argv = {"ip", "netns", "exec", netns};
  options.argv.push_back(binary);
  options.argv.insert(options.argv.end(),
                      {"--exit-on-stdout-close", "--mgmt-port", "0", "--disc-port", "0"});
  // A network namespace has its own loopback, so binding there would make the simulator
  // unreachable from outside.
  if (netns.empty()) options.argv.insert(options.argv.end(), {"--bind", "127.0.0.1"});
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.pipe_stdin = false;
  process_ = std::make_unique<ChildProcess>(options);
  pid_ = process_->pid();
  try {
    wait_ready(ready_timeout);
  } catch (...) {
    stop();
    throw;
  }
}

UnitSim::~UnitSim() {
  stop();
}

void UnitSim::wait_ready(std::chrono::milliseconds timeout) {
  const auto line = process_->read_line(timeout);
  if (!line) {
    // No line: either the output ended because the process did, or it is still starting.
    if (const auto status = process_->wait_exit(std::chrono::milliseconds(500))) {
      throw std::runtime_error("qiro-unit-sim ended before READY (exit status " +
                               std::to_string(*status) + ")");
    }
    throw std::runtime_error("qiro-unit-sim printed no READY line in time");
  }
  ready_line_ = *line;
  if (!ready_line_.empty() && ready_line_.back() == '\r')
    ready_line_.pop_back();  // Windows text mode
  std::string disc_ip;
  if (ready_line_.rfind("READY ", 0) != 0 ||
      !endpoint_after(ready_line_, "mgmt", host_, mgmt_port_) || mgmt_port_ == 0 ||
      !endpoint_after(ready_line_, "disc", disc_ip, disc_port_)) {
    throw std::runtime_error("unexpected first line from qiro-unit-sim: '" + ready_line_ + "'");
  }
  if (host_ == "0.0.0.0") host_ = "127.0.0.1";
}

bool UnitSim::running() {
  return process_ && process_->running();
}

void UnitSim::stop() {
  if (process_) process_->stop();
  process_.reset();
}

}  // namespace qiro::test
