// qiro-unit-sim: one simulated QIRO unit on a management (TCP) and a discovery (UDP) port, for
// development and tests without hardware. See --help for the profile and fault flags.
#include <asio.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "discovery_responder.hpp"
#include "mgmt_server.hpp"
#include "platform/command_line.hpp"
#include "request_log.hpp"
#include "sim_options.hpp"
#include "stdout_watch.hpp"
#include "unit_model.hpp"

namespace {

std::string endpoint_text(const asio::ip::address& a, std::uint16_t port) {
  return a.to_string() + ":" + std::to_string(port);
}

}  // namespace

// Exits with 0 after help or an orderly stop, 1 when setup or running fails, and 2 for bad
// arguments.
int main(int argc, char** argv) {
  using namespace qiro::sim;
  SimOptions options;
  try {
    bool help = false;
    options = parse_options(qiro::app::command_line_arguments(argc, argv), help);
    if (help) {
      std::fputs(usage_text().c_str(), stdout);
      return 0;
    }
  } catch (const UsageError& e) {
    std::fprintf(stderr, "qiro-unit-sim: %s\n", e.what());
    return 2;
  }
#ifdef SIGPIPE
  // The READY reader may have gone away; a write to a closed pipe must not kill the unit.
  std::signal(SIGPIPE, SIG_IGN);
#endif

  try {
    // Declared first so that it is destroyed last: the servers, signal set and watch below all
    // refer to it. The log and the unit likewise precede the servers that keep references to them.
    asio::io_context io;
    RequestLog log(options.quiet);
    UnitModel unit(options, Clock::now());
    MgmtServer mgmt(io, unit, options, log);
    // Has to come before discovery starts, because the announcements carry the port that mgmt
    // reports.
    mgmt.start({asio::ip::make_address_v4(options.mgmt_bind), options.mgmt_port});

    std::optional<DiscoveryResponder> discovery;
    if (options.discovery) {
      discovery.emplace(io, unit, options, log);
      discovery->start({asio::ip::make_address_v4(options.disc_bind), options.disc_port},
                       mgmt.port());
    }

    asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](asio::error_code ec, int sig) {
      // An error means the wait was cancelled, not that a signal came.
      if (ec) return;
      log.line("signal " + std::to_string(sig) + ", shutting down");
      mgmt.stop();
      if (discovery) discovery->stop();
      // Makes run() return without waiting for handlers still pending, such as a session's timers.
      io.stop();
    });

    std::optional<StdoutWatch> stdout_watch;
    if (options.exit_on_stdout_close) {
      stdout_watch.emplace(io, [&] {
        log.line("stdout closed, shutting down");
        mgmt.stop();
        if (discovery) discovery->stop();
        io.stop();
      });
    }

    const auto m = mgmt.local_endpoint();
    const std::string disc = discovery ? endpoint_text(discovery->local_endpoint().address(),
                                                       discovery->local_endpoint().port())
                                       : std::string("none");
    // Printed once the enabled ports are bound, with the actual endpoints, so a reader can connect
    // straight away; early connections wait in the listen queue until run() starts.
    std::printf("READY mgmt=%s disc=%s\n", endpoint_text(m.address(), m.port()).c_str(),
                disc.c_str());
    // Standard output to a pipe is usually block-buffered, so without the flush the reader could
    // wait for this line indefinitely.
    std::fflush(stdout);
    log.line("simulating a unit on mgmt " + endpoint_text(m.address(), m.port()) + ", disc " +
             disc);

    // Blocks until a shutdown handler stops it; the servers' handlers run on this thread, one at a
    // time.
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qiro-unit-sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
