// Runs a command with a text on its standard input and a time limit, as the macOS clipboard
// does with pbcopy.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiro::app {

// Starts argv[0] (looked up in PATH) with the remaining arguments, writes `input` to its
// standard input, closes it and waits for the command to end. Returns nothing when it exits
// with status 0, else the reason: it could not be started, exited non-zero or with a signal,
// or ran past `limit` (it is then killed and reaped). The command's output is discarded.
std::optional<std::string> run_command_with_input(const std::vector<std::string>& argv,
                                                  std::string_view input,
                                                  std::chrono::milliseconds limit);

}  // namespace qiro::app
