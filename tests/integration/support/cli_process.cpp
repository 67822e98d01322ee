/*
 * Runs the command line as a child process and gathers its exit status and both output streams
 * into a CliResult. Standard output is read from a pipe and gathers in _out, whether read_line or
 * finish took it, so the result holds the whole output. Standard error goes to a file that is read
 * on demand. A test may read lines and interrupt the process first, and finish then collects the
 * rest.
 */
#include "integration/support/cli_process.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef _WIN32
#include <signal.h>
#endif

#include "integration/support/app_process.hpp"

namespace qiro::test {

CliResult::Json CliResult::json() const {
  return Json::parse(out);
}

std::vector<CliResult::Json> CliResult::json_lines() const {
  std::vector<Json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // Empty lines are skipped, since parsing one would throw.
    if (!line.empty()) lines.push_back(Json::parse(line));
  }
  return lines;
}

std::string CliResult::dump() const {
  return "status " + (status ? std::to_string(*status) : std::string("none")) + "\nstdout:\n" +
         out + "\nstderr:\n" + err;
}

std::string CliProcess::binary_path() {
  const char* path = std::getenv("QIRO_CLI_BIN");
  return path ? path : "";
}

CliProcess::CliProcess(const std::filesystem::path& config_home, std::vector<std::string> args,
                       std::string netns,
                       std::vector<std::pair<std::string, std::optional<std::string>>> env) {
  const std::string binary = binary_path();
  if (binary.empty()) throw std::runtime_error("QIRO_CLI_BIN is not set");
  ChildOptions options;
  if (!netns.empty()) options.argv = {"ip", "netns", "exec", netns};
  options.argv.push_back(binary);
  for (auto& a : args) options.argv.push_back(std::move(a));
  options.env = std::move(env);
  options.env.emplace_back(AppProcess::settings_folder_variable(), config_home.string());
  options.pipe_stdin = false;
  static int runs = 0;
  // The counter gives each run in this test process its own file, even when runs share
  // config_home.
  _stderr_path = config_home / ("cli-stderr-" + std::to_string(current_process_id()) + "-" +
                                std::to_string(++runs) + ".log");
  options.stderr_file = _stderr_path;
  _process = std::make_unique<ChildProcess>(options);
}

CliProcess::~CliProcess() {
  // This matters when a test leaves before finish(), for instance by an exception; the process is
  // then stopped with no grace period.
  if (_process->running()) _process->stop(std::chrono::milliseconds(0));
}

std::optional<std::string> CliProcess::read_line(std::chrono::milliseconds limit) {
  auto line = _process->read_line(limit);
  // The line comes without its newline, which is put back so that _out matches what was printed.
  if (line) _out += *line + "\n";
  return line;
}

void CliProcess::interrupt() {
#ifndef _WIN32
  ::kill(static_cast<pid_t>(_process->pid()), SIGINT);
#else
  throw std::logic_error("no SIGINT on Windows");
#endif
}

CliResult CliProcess::finish(std::chrono::milliseconds limit) {
  // One deadline covers both the reading and the wait for the exit: with a limit of 30 s, output
  // that takes 29 s leaves 1 s for the process to end.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  CliResult result;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // (Bytes read_line kept come first.)
    auto bytes = _process->read_stdout(left);
    if (!bytes || bytes->empty()) break;
    _out += *bytes;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Even when the deadline has passed, the status is asked for once with a limit of 0, so a
  // process that has already ended can still report it.
  result.status = _process->wait_exit(std::max(left, std::chrono::milliseconds(0)));
  // The status stays empty after the stop, which is how the caller learns that time ran out.
  if (!result.status) _process->stop(std::chrono::milliseconds(0));
  result.out = _out;
  result.err = stderr_text();
  return result;
}

std::string CliProcess::stderr_text() const {
  std::ifstream in(_stderr_path);
  std::stringstream err;
  err << in.rdbuf();
  return err.str();
}

CliResult run_cli(const std::filesystem::path& config_home, std::vector<std::string> args,
                  std::string netns, std::chrono::milliseconds limit) {
  CliProcess process(config_home, std::move(args), std::move(netns));
  return process.finish(limit);
}

// Follows the same platform split as interrupt(): false where that would throw.
bool can_interrupt_children() {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

}  // namespace qiro::test
