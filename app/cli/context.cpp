/*
 * Runs the chosen work, setting the output first because output() dereferences it, and opens
 * sessions.
 */
#include "cli/context.hpp"

namespace qiro::cli {

int Context::run_chosen(Output& output) {
  _output = &output;
  return _action(*this);
}

std::unique_ptr<Session> Context::open_session() const {
  return std::make_unique<Session>(SessionOptions{options.settings_path, options.no_save});
}

}  // namespace qiro::cli
