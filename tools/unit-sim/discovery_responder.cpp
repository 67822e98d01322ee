/*
 * Answers discovery probes over UDP from a chain of asynchronous receives. Each datagram is split
 * into frames, and a search frame with the right magic leads to an answer built from the unit
 * model's announcement, multiplied or damaged as the options ask. One buffer and one sender
 * endpoint serve all receives, so the next receive starts only after the current datagram has been
 * dealt with. Closing the socket ends the chain.
 */
#include "discovery_responder.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "qiro/constants.hpp"
#include "qiro/frames.hpp"

namespace qiro::sim {
namespace {

using asio::ip::udp;

constexpr std::uint32_t WRONG_MAGIC = 0xDEADBEEF;

// Adds n to a big-endian number held in the last `width` bytes of b.
Bytes add_to_tail(Bytes b, std::size_t width, std::uint32_t n) {
  width = std::min(width, b.size());
  std::uint64_t carry = n;
  // The carry holds both the unused bytes of n and the overflow of the last sum. Adding 1 to 01 FF
  // with width 2 gives 00 carry 1, then 02, so 02 00. Overflow beyond the width is dropped.
  for (std::size_t i = 0; i < width && carry; ++i) {
    auto& byte = b[b.size() - 1 - i];
    const std::uint64_t sum = static_cast<unsigned char>(byte) + (carry & 0xFF);
    byte = static_cast<char>(sum & 0xFF);
    carry = (carry >> 8) + (sum >> 8);
  }
  return b;
}

}  // namespace

DiscoveryResponder::DiscoveryResponder(asio::io_context& io, UnitModel& unit,
                                       const SimOptions& options, RequestLog& log)
    : unit_(unit), options_(options), log_(log), socket_(io) {}

void DiscoveryResponder::start(const udp::endpoint& endpoint, std::uint16_t config_port) {
  config_port_ = config_port;
  socket_.open(endpoint.protocol());
  // Address reuse has to be set between open and bind to affect the bind.
  socket_.set_option(udp::socket::reuse_address(true));
  socket_.bind(endpoint);
  receive_next();
}

void DiscoveryResponder::stop() {
  asio::error_code ec;
  socket_.close(ec);
}

void DiscoveryResponder::receive_next() {
  // The handler holds a bare `this`, so the responder must outlive any run of the io_context that
  // can still call it.
  socket_.async_receive_from(
      asio::buffer(block_), sender_, [this](asio::error_code ec, std::size_t n) {
        if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
        // Other receive errors skip the datagram but not the re-arm below; Windows, for one, can
        // report an earlier send's unreachable port here.
        if (!ec) {
          Bytes data(block_.data(), n);
          for (const auto& frame : parse_mgmt_frames(data)) {
            if (frame.type != PKT_TYPE_DISC_SEARCH) continue;
            DiscoverySearchRequest probe;
            const std::string from =
                sender_.address().to_string() + ":" + std::to_string(sender_.port());
            if (!probe.ParseFromString(frame.payload) || probe.magic() != DISC_MAGIC) {
              log_.line("discovery probe from " + from + " with a wrong magic ignored");
              continue;
            }
            if (options_.disc_silent) {
              log_.line("discovery probe from " + from + " -> not answered (silenced)");
              continue;
            }
            // Passing sender_ by reference works because the answer is sent synchronously, before
            // another receive can overwrite it.
            answer(sender_);
          }
        }
        receive_next();
      });
}

Bytes DiscoveryResponder::local_address_for(const udp::endpoint& prober) {
  asio::error_code ec;
  const auto bound = socket_.local_endpoint(ec);
  if (!ec && bound.address().is_v4() && !bound.address().is_unspecified()) {
    const auto b = bound.address().to_v4().to_bytes();
    return Bytes(reinterpret_cast<const char*>(b.data()), 4);
  }
  // Connecting a datagram socket sends nothing; it only asks the routing table.
  udp::socket probe(socket_.get_executor());
  probe.open(udp::v4(), ec);
  if (!ec) probe.connect(prober, ec);
  if (!ec) {
    const auto local = probe.local_endpoint(ec);
    if (!ec) {
      const auto b = local.address().to_v4().to_bytes();
      return Bytes(reinterpret_cast<const char*>(b.data()), 4);
    }
  }
  // Four zero bytes keep the field's length when no local address could be found.
  return Bytes(4, '\0');
}

void DiscoveryResponder::answer(const udp::endpoint& prober) {
  const DiscoveryAnnounceResponse base =
      unit_.announcement(local_address_for(prober), config_port_, Clock::now());
  // At least one unit is announced, and at least two when datagrams are to be doubled.
  const std::uint32_t units =
      std::max<std::uint32_t>(options_.announce_units, options_.disc_double ? 2 : 1);
  const std::size_t per_datagram = options_.disc_double ? 2 : 1;

  std::size_t datagrams = 0;
  std::size_t failures = 0;
  Bytes datagram;
  for (std::uint32_t i = 0; i < units; ++i) {
    DiscoveryAnnounceResponse a = base;
    // Unit 0 keeps the real identity. The others add i to the base values, not to the previous
    // unit's, and the three-byte width leaves the leading MAC and EUI-64 bytes alone.
    if (i > 0) {
      a.set_mac(add_to_tail(base.mac(), 3, i));
      a.set_eui64(add_to_tail(base.eui64(), 3, i));
      a.set_ip(add_to_tail(base.ip(), 4, i));
      a.set_hostname(base.hostname() + "-" + std::to_string(i));
    }
    // The faults come after the per-unit changes, so they hit the derived units too; clearing the
    // address earlier would be undone by set_ip.
    if (options_.disc_bad_magic) a.set_magic(WRONG_MAGIC);
    if (options_.disc_no_ip) a.clear_ip();
    if (options_.disc_stray_sof) datagram.push_back(static_cast<char>(0x55));
    datagram += build_mgmt_frame(PKT_TYPE_DISC_ANNOUNCE, a.SerializeAsString());
    // Holds the datagram back until it is full or the last unit is in. Three units, two per
    // datagram: i=0 waits, i=1 sends two, i=2 sends the remaining one.
    if ((i + 1) % per_datagram != 0 && i + 1 < units) continue;
    asio::error_code ec;
    // A failed send is counted rather than thrown, since an exception here would escape through
    // the io_context's run.
    socket_.send_to(asio::buffer(datagram), prober, 0, ec);
    ++datagrams;
    if (ec) ++failures;
    datagram.clear();
  }
  log_.line("discovery probe from " + prober.address().to_string() + ":" +
            std::to_string(prober.port()) + " -> " + std::to_string(units) +
            " announcement(s) in " + std::to_string(datagrams) + " datagram(s)" +
            (failures ? ", " + std::to_string(failures) + " failed to send" : ""));
}

}  // namespace qiro::sim
