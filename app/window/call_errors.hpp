// The two ways a call can fail before its operation runs, as every window backend reports
// them: the name is not an operation, or the arguments cannot be bound or converted. The
// operation table (protocol_bridge/operations.hpp) throws them; the backends only catch them,
// so the window facility needs nothing of the bridge.
#pragma once

#include <stdexcept>

namespace qiro::app {

// Arguments that cannot be bound to an operation's parameters or converted to their types.
class InvalidParams : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A name that is not in the table.
class UnknownOperation : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

}  // namespace qiro::app
