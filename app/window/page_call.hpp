// PageCall: how every window backend runs one call from the page (or a client) through the
// operation table, and what comes back: the operation's JSON value, or a failure with the
// JSON-RPC error code that names its kind (unknown operation, arguments that cannot be
// converted, an internal failure).
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace qiro::app {

// Runs one operation by name with its params (array, object or null). Throws
// UnknownOperation / InvalidParams (operations.hpp) for the matching errors.
using MethodHandler = std::function<nlohmann::ordered_json(const std::string& method,
                                                           const nlohmann::ordered_json& params)>;

struct PageCallOutcome {
  // The JSON-RPC error codes a call can fail with.
  static constexpr int METHOD_NOT_FOUND = -32601;
  static constexpr int INVALID_PARAMS = -32602;
  static constexpr int INTERNAL_ERROR = -32603;

  bool ok = false;
  nlohmann::ordered_json result;  // when ok
  int error_code = 0;             // when not ok
  std::string error_message;      // when not ok
};

// Runs the call and catches every failure into the outcome; never throws.
PageCallOutcome run_page_call(const MethodHandler& handler, const std::string& method,
                              const nlohmann::ordered_json& params);

}  // namespace qiro::app
