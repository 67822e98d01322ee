// Context: what every command of `qiro` shares: the global options, the output, and the one
// piece of work the command line chose. Commands are registered by group (commands.hpp);
// a command's parse step only checks its arguments and records its work, which runs after
// the whole command line has been read, so that no unit is contacted for a wrong one.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "cli/output.hpp"
#include "cli/session.hpp"

namespace qiro::cli {

// A command line found wrong after it was read (a check across arguments); like every usage
// error it is raised before any unit is contacted.
class UsageError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct GlobalOptions {
  bool json = false;
  bool quiet = false;
  bool no_save = false;
  bool debug = false;
  std::optional<std::filesystem::path> settings_path;
};

class Context {
 public:
  using Action = std::function<int(Context&)>;

  GlobalOptions options;

  // Records the work of the chosen command; returns its exit status when run.
  void choose(Action action) { _action = std::move(action); }
  bool chosen() const { return static_cast<bool>(_action); }
  // Runs the chosen work with the output the global options ask for.
  int run_chosen(Output& output);

  Output& output() { return *_output; }
  // A session over the bridge with the settings the global options name.
  std::unique_ptr<Session> open_session() const;

 private:
  Action _action;
  Output* _output = nullptr;
};

}  // namespace qiro::cli
