// The command line's footprint against the headless mode of the window program, in one run:
// the resident memory of `qiro status HOST` against a unit simulator (its peak, taken when it
// has exited) beside `qiro-config --rpc` after its first get_status answer (resident and peak
// at that moment), and the start-to-exit time of `qiro --version` beside
// `qiro-config --version`, run alternately. Goals for qiro: at most 12 MiB and 20 ms.
//
// Usage: bench_cli [rounds]
// The programs: $QIRO_CLI_BIN, $QIRO_CONFIG_BIN and $QIRO_UNIT_SIM, else this build's.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/unit_sim.hpp"
#include "unit/support/temp_dir.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string program(const char* variable, const char* built) {
  if (const char* path = std::getenv(variable)) return path;
  if (built[0] != '\0') return built;
  throw std::runtime_error(std::string(variable) + " is not set");
}

#ifndef QIRO_CLI_DEFAULT
#define QIRO_CLI_DEFAULT ""
#endif
#ifndef QIRO_CONFIG_DEFAULT
#define QIRO_CONFIG_DEFAULT ""
#endif

struct Ended {
  double seconds = 0;
  long max_rss_kib = 0;
  int status = -1;
};

// Runs argv to its end with standard output and error on /dev/null; how long it took from
// the spawn to the reaped exit, and its peak resident memory.
Ended run_to_end(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait4 failed");
  Ended ended;
  ended.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ended.max_rss_kib = usage.ru_maxrss;
  ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ended;
}

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM").
long proc_status_kib(long pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  throw std::runtime_error("no " + field + " for process " + std::to_string(pid));
}

struct Resident {
  long rss_kib = 0;
  long peak_kib = 0;
};

// qiro-config --rpc connected to the unit, measured once its get_status answer has come.
Resident headless_after_status(const std::string& app, const std::string& home, int port) {
  qiro::test::ChildOptions options;
  options.argv = {app, "--rpc"};
  options.env = {{"XDG_CONFIG_HOME", home}};
  options.stderr_file = home + "/rpc.stderr";
  qiro::test::ChildProcess process(options);
  // Requests are served concurrently: the status is asked once the connection answered.
  auto answer = [&process](int id, const std::string& method, const json& params) {
    process.write_stdin(
        json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n");
    for (;;) {
      const auto line = process.read_line(30s);
      if (!line) throw std::runtime_error("qiro-config --rpc gave no answer to " + method);
      const json message = json::parse(*line);
      if (message.value("id", json()) != id) continue;
      if (message["result"].value("success", false) != true) {
        throw std::runtime_error(method + " failed: " + *line);
      }
      return;
    }
  };
  answer(1, "connect_bridge", json::array({"127.0.0.1", port}));
  answer(2, "get_status", json::array());
  Resident r{proc_status_kib(process.pid(), "VmRSS"), proc_status_kib(process.pid(), "VmHWM")};
  process.close_stdin();
  if (!process.wait_exit(5s)) process.stop(0ms);
  return r;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double mib(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const std::string cli = program("QIRO_CLI_BIN", QIRO_CLI_DEFAULT);
    const std::string app = program("QIRO_CONFIG_BIN", QIRO_CONFIG_DEFAULT);
    qiro::test::TempDir home;
    setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    qiro::test::UnitSim sim({"--quiet"});
    const std::string unit = "127.0.0.1:" + std::to_string(sim.mgmt_port());

    // Memory: several runs each, the smallest figure of each program (the least disturbed).
    long cli_peak = 0;
    Resident headless{};
    for (int i = 0; i < 5; ++i) {
      const Ended status = run_to_end({cli, "--no-save", "status", unit});
      if (status.status != 0) throw std::runtime_error("qiro status failed");
      cli_peak = i == 0 ? status.max_rss_kib : std::min(cli_peak, status.max_rss_kib);
      const Resident r = headless_after_status(app, home.path().string(), sim.mgmt_port());
      if (i == 0 || r.rss_kib < headless.rss_kib) headless = r;
    }

    // Start-up: --version of each, alternately.
    std::vector<double> cli_times;
    std::vector<double> app_times;
    for (int i = 0; i < rounds; ++i) {
      cli_times.push_back(run_to_end({cli, "--version"}).seconds);
      app_times.push_back(run_to_end({app, "--version"}).seconds);
    }
    const double cli_ms = median(cli_times) * 1000.0;
    const double app_ms = median(app_times) * 1000.0;

    std::printf("resident memory after a status read (MiB):\n");
    std::printf("  qiro status (peak, at exit)             %7.1f   goal <= 12   %s\n",
                mib(cli_peak), mib(cli_peak) <= 12.0 ? "met" : "MISSED");
    std::printf("  qiro-config --rpc after get_status      %7.1f   (peak %.1f)\n",
                mib(headless.rss_kib), mib(headless.peak_kib));
    std::printf("  ratio qiro / qiro-config --rpc          %7.2f\n",
                static_cast<double>(cli_peak) / static_cast<double>(headless.rss_kib));
    std::printf("start to exit of --version (ms, median of %d):\n", rounds);
    std::printf("  qiro --version                          %7.1f   goal <= 20   %s\n", cli_ms,
                cli_ms <= 20.0 ? "met" : "MISSED");
    std::printf("  qiro-config --version                   %7.1f\n", app_ms);
    std::printf("  ratio qiro / qiro-config                %7.2f\n", cli_ms / app_ms);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_cli: %s\n", e.what());
    return 1;
  }
}
