/*
 * Runs the bridge with an RpcWindow on the standard streams, leaving the loop and the shutdown to
 * run_app.
 */
#include "run/run_headless.hpp"

#include <memory>
#include <utility>

#include "platform/standard_io.hpp"
#include "run/run_app.hpp"
#include "window/rpc/rpc_window.hpp"

namespace qiro::app {

int run_headless(const WindowOptions& options, bool debug) {
  // Standard output carries only the protocol from here on.
  const int protocol_fd = take_protocol_output();
  // The lambda never returns null, so run_app's missing-window error cannot arise here.
  return run_app(options, debug,
                 [protocol_fd](const WindowOptions& options, MethodHandler handler) {
                   return std::make_shared<RpcWindow>(options, std::move(handler), protocol_input(),
                                                      protocol_fd);
                 });
}

}  // namespace qiro::app
