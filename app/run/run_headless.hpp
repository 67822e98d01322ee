// The headless JSON-RPC mode: the bridge's operations over standard input and output, one
// JSON-RPC message per line (docs/headless-rpc.md), as `qiro-config --rpc` and `qiro rpc`
// both serve it.
#pragma once

#include "window/window.hpp"

namespace qiro::app {

// Serves standard input until it ends; returns the exit status. `options` are the window's
// (a program that has a page names it; the headless window shows none). Throws
// std::runtime_error when the standard streams cannot be prepared.
int run_headless(const WindowOptions& options, bool debug);

}  // namespace qiro::app
