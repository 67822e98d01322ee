// The unit simulator over raw sockets: state that commands change, the reboot, the firmware
// slot's product check, reply faults and the discovery answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qiro/constants.hpp"
#include "qiro/frames.hpp"
#include "support/unit_sim.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qiro::Bytes;
using qiro::Frame;
using qiro::test::UnitSim;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A management connection made of a bare socket and the library's frame codec.
class RawConnection {
 public:
  // A failed connect is recorded, not asserted, so a test can build a temporary RawConnection just
  // to ask whether a port still accepts connections.
  explicit RawConnection(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    const sockaddr_in a = loopback(port);
    connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConnection() { close(fd_); }
  // The destructor closes fd_, so a copy would close the same descriptor twice, and the second
  // close could hit an unrelated descriptor that had reused the number.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  void send(unsigned type, std::string_view payload = {}) {
    const Bytes frame = qiro::build_mgmt_frame(type, payload);
    // MSG_NOSIGNAL turns a write to a connection the unit has closed into an error return; without
    // it SIGPIPE would end the whole test program. A failed ASSERT leaves only this function, so
    // the calling test still runs on.
    ASSERT_EQ(::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
  }

  // The next frame of this type, skipping others (log lines); absent after the timeout or
  // when the unit closes the connection.
  std::optional<Frame> wait_for(unsigned type, std::chrono::milliseconds timeout = 2s) {
    // The deadline is fixed once for the whole wait, so a steady run of other frames cannot keep
    // extending it.
    const auto deadline = Clock::now() + timeout;
    while (true) {
      // The queue is searched before the socket is read, since one recv may have delivered several
      // frames. Frames of other types stay queued for a later call, so replies may be collected in
      // a different order from their arrival, even after the connection has closed.
      for (auto it = frames_.begin(); it != frames_.end(); ++it) {
        if (it->type == type) {
          // The frame is copied out first because erase destroys the element and invalidates the
          // iterator.
          Frame f = *it;
          frames_.erase(it);
          return f;
        }
      }
      if (!read_some(deadline)) return std::nullopt;
    }
  }

  // True when the unit closes the connection before the timeout.
  bool wait_closed(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Frames that arrive during this wait are still queued and can be fetched with wait_for
    // afterwards. The loop ends on timeout as well as on closing, so the answer comes from closed_
    // and not from the loop's end.
    while (read_some(deadline)) {
    }
    return closed_;
  }

 private:
  // True means that some bytes arrived, not that a whole frame did, so callers loop. False means
  // timeout, poll failure or closing; only closing sets closed_, which then stays set and makes
  // every later call return at once.
  bool read_some(Clock::time_point deadline) {
    if (closed_) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast drops fractions, so less than a millisecond left counts as expired. This check also
    // keeps a negative timeout from poll, which would take it as "wait for ever".
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[8192];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    // Zero is an orderly close by the peer and a negative value an error such as a reset; both
    // count as the unit closing the connection.
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    // TCP keeps no message boundaries, so a read may end in the middle of a frame. The bytes
    // gather in rx_ across calls, which relies on the parser taking out the frames it returns and
    // leaving an incomplete tail; otherwise frames would be queued twice.
    rx_.append(buf, static_cast<std::size_t>(n));
    for (auto& f : qiro::parse_mgmt_frames(rx_)) frames_.push_back(std::move(f));
    return true;
  }

  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  Bytes rx_;
  std::vector<Frame> frames_;
};

// Sends a request and returns the unit's answer of `reply_type`, parsed (a default one, with
// the test failed, when none comes or it does not parse).
template <class Reply>
Reply exchange(RawConnection& c, unsigned type, std::string_view payload, unsigned reply_type) {
  c.send(type, payload);
  // wait_for returns the oldest queued frame of the type. A reply left unread by an earlier
  // request would therefore be taken for the answer to this one, so each request's reply has to be
  // consumed before the next exchange.
  auto f = c.wait_for(reply_type);
  Reply reply;
  // EXPECT is needed here because ASSERT cannot be used in a function that returns a value. The &&
  // stops before f is dereferenced when no frame came.
  EXPECT_TRUE(f && reply.ParseFromString(f->payload))
      << "no answer 0x" << std::hex << reply_type << " to 0x" << type;
  return reply;
}

qiro::StatusResponse status_of(RawConnection& c) {
  return exchange<qiro::StatusResponse>(c, qiro::PKT_TYPE_STATUS_REQ, {},
                                        qiro::PKT_TYPE_STATUS_RESP);
}

// Sends a command and returns the acknowledging status.
qiro::StatusResponse command(RawConnection& c, unsigned type,
                             const google::protobuf::Message& request) {
  return exchange<qiro::StatusResponse>(c, type, request.SerializeAsString(),
                                        qiro::PKT_TYPE_STATUS_RESP);
}

// The action travels in the payload as well as in the packet type, so callers name both, for
// example PKT_TYPE_REBOOT with ACTION_REBOOT.
qiro::NetworkActionRequest action(qiro::NetworkAction a) {
  qiro::NetworkActionRequest r;
  r.set_action(a);
  return r;
}

std::vector<std::string> quiet(std::vector<std::string> args) {
  // The common options go in front and the test's own follow: quiet({"--no-discovery"}) yields
  // --quiet --log-interval 0 --no-discovery.
  args.insert(args.begin(), {"--quiet", "--log-interval", "0"});
  return args;
}

TEST(UnitSim, FixtureReportsReadyEndpointsAndReapsTheProcess) {
  auto sim = std::make_unique<UnitSim>(quiet({}));
  EXPECT_EQ(sim->host(), "127.0.0.1");
  EXPECT_NE(sim->mgmt_port(), 0);
  EXPECT_NE(sim->disc_port(), 0);
  EXPECT_EQ(sim->ready_line(), "READY mgmt=127.0.0.1:" + std::to_string(sim->mgmt_port()) +
                                   " disc=127.0.0.1:" + std::to_string(sim->disc_port()));
  // The process id and port are saved now because the fixture is destroyed on purpose in the
  // middle of the test.
  const pid_t pid = sim->pid();
  const std::uint16_t port = sim->mgmt_port();
  sim.reset();
  // Signal 0 delivers nothing and only tests whether the process exists. A zombie still exists, so
  // ESRCH proves that the fixture's destructor waited for the process and did not merely kill it.
  // Nothing may come between this call and the errno check.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(RawConnection(port).connected());

  UnitSim no_disc(quiet({"--no-discovery"}));
  EXPECT_EQ(no_disc.disc_port(), 0);
}

TEST(UnitSim, SimulatorEndsWhenItsTestProcessDies) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A test killed midway: the fixture's destructor never runs.
    close(fds[0]);
    // Port 0 stands for failure: if the fixture throws, the child still writes 0, and the parent
    // fails on its ASSERT_NE instead of waiting for a port that never comes.
    std::uint16_t port = 0;
    try {
      // The object is deliberately never deleted, since its destructor would stop the simulator
      // and hide what this test looks for.
      auto* sim = new UnitSim(quiet({}));
      port = sim->mgmt_port();
    } catch (...) {
    }
    (void)!write(fds[1], &port, sizeof port);
    // _exit skips exit handlers and static destructors, and it keeps the forked child from going
    // on to run the remaining tests as a second test program.
    _exit(0);
  }
  // While the parent holds its own write end open, the read below could never see end of file if
  // the child died before writing.
  close(fds[1]);
  std::uint16_t port = 0;
  ASSERT_EQ(read(fds[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  close(fds[0]);
  // Once this returns the child is certainly gone, so the three seconds below measure only how
  // long the simulator takes to notice.
  waitpid(child, nullptr, 0);
  ASSERT_NE(port, 0);
  const auto deadline = Clock::now() + 3s;
  // The simulator ends on its own schedule, so the port is tried every 20 ms until it refuses or
  // the deadline passes.
  while (RawConnection(port).connected() && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(RawConnection(port).connected());
}

TEST(UnitSim, CommandsChangeTheReportedState) {
  UnitSim sim(quiet({"--hostname", "bench-unit"}));
  RawConnection c(sim.mgmt_port());
  ASSERT_TRUE(c.connected());
  ASSERT_EQ(status_of(c).active_role(), qiro::ROLE_COORDINATOR);

  qiro::SetRoleRequest role;
  role.set_role(qiro::ROLE_ROUTER);
  const auto ack = command(c, qiro::PKT_TYPE_SET_ROLE, role);
  EXPECT_EQ(ack.status_code(), qiro::STATUS_OK);
  EXPECT_EQ(ack.active_role(), qiro::ROLE_ROUTER);
  // The log line may arrive before or after the acknowledgement. Either way it is found, because
  // frames that command() passed over stay in the queue. Its payload is searched as plain text,
  // not parsed as a message.
  const auto event = c.wait_for(qiro::PKT_TYPE_LOG_MESSAGE);
  ASSERT_TRUE(event);
  EXPECT_NE(event->payload.find("ROUTER"), std::string::npos) << event->payload;

  qiro::SetTxPowerRequest power;
  power.set_power_dbm(-7);
  EXPECT_EQ(command(c, qiro::PKT_TYPE_SET_TX_POWER, power).status_code(), qiro::STATUS_OK);

  qiro::ConfigTargetRequest target;
  target.set_mode(qiro::MODE_CLIENT);
  target.set_target_ip(Bytes("\xC0\xA8\x01\x14", 4));
  target.set_target_port(6601);
  EXPECT_TRUE(command(c, qiro::PKT_TYPE_CONFIG_TARGET, target).target_configured());

  // The state is asked for again, so the checks cover what the unit has kept and not just what
  // each acknowledgement said.
  const auto s = status_of(c);
  EXPECT_EQ(s.active_role(), qiro::ROLE_ROUTER);
  EXPECT_EQ(s.tx_power_dbm(), -7);
  EXPECT_EQ(s.bridge_mode(), qiro::MODE_CLIENT);
  EXPECT_EQ(s.hostname(), "bench-unit");

  c.send(qiro::PKT_TYPE_GET_CONFIG);
  auto cfg_frame = c.wait_for(qiro::PKT_TYPE_CONFIG_RESP);
  qiro::BridgeNvmConfig cfg;
  ASSERT_TRUE(cfg_frame && cfg.ParseFromString(cfg_frame->payload));
  EXPECT_EQ(cfg.role(), qiro::ROLE_ROUTER);
  EXPECT_EQ(cfg.target_ip(), Bytes("\xC0\xA8\x01\x14", 4));

  // A factory reset brings the stored settings back to their defaults.
  EXPECT_EQ(command(c, qiro::PKT_TYPE_RESET_NVRAM, action(qiro::ACTION_RESET_NVRAM)).status_code(),
            qiro::STATUS_OK);
  const auto reset = status_of(c);
  EXPECT_EQ(reset.active_role(), qiro::ROLE_COORDINATOR);
  EXPECT_EQ(reset.bridge_mode(), qiro::MODE_SERVER);
  EXPECT_EQ(reset.network_state(), qiro::NET_STATE_NO_NETWORK);
  // Only a difference from the name given at start is required, so the test does not depend on
  // what the default name is.
  EXPECT_NE(reset.hostname(), "bench-unit");
}

TEST(UnitSim, TelemetryCountersMove) {
  UnitSim sim(quiet({}));
  RawConnection c(sim.mgmt_port());
  auto read = [&](bool reset) {
    qiro::TelemetryRequest req;
    req.set_reset_watermarks(reset);
    return exchange<qiro::TelemetryResponse>(
        c, qiro::PKT_TYPE_TELEMETRY_REQ, req.SerializeAsString(), qiro::PKT_TYPE_TELEMETRY_RESP);
  };
  const auto first = read(false);
  // The second request resets the watermarks, and its own reply must already show the effect: the
  // lowest free heap equals the current one. The packet counters must have grown since the first
  // reply, so the reset may not clear them.
  const auto second = read(true);
  EXPECT_GT(second.rx_packets(), first.rx_packets());
  EXPECT_GT(second.tx_packets(), first.tx_packets());
  EXPECT_EQ(second.heap_min_free(), second.heap_free());
  EXPECT_LE(second.heap_free(), second.heap_total());
}

TEST(UnitSim, RefusedCommandIsAcknowledgedWithItsCodeAndNotApplied) {
  UnitSim sim(quiet({"--refuse", "hostname=APPLY", "--hostname", "before"}));
  RawConnection c(sim.mgmt_port());
  qiro::SetHostnameRequest req;
  req.set_hostname("after");
  // A refusal also comes as a status response, so command() finds its answer as usual and only the
  // code differs. The next line asks again to show that the old name is still in force.
  EXPECT_EQ(command(c, qiro::PKT_TYPE_SET_HOSTNAME, req).status_code(), qiro::STATUS_ERR_APPLY);
  EXPECT_EQ(status_of(c).hostname(), "before");
}

TEST(UnitSim, SteerJoinsThroughJoiningAndLeaveEndsTheNetwork) {
  // The 0.3 second delay leaves a window in which the status request right after the command can
  // still see JOINING.
  UnitSim sim(quiet({"--no-network", "--join-delay", "0.3"}));
  RawConnection c(sim.mgmt_port());
  ASSERT_EQ(status_of(c).network_state(), qiro::NET_STATE_NO_NETWORK);

  EXPECT_EQ(command(c, qiro::PKT_TYPE_NETWORK_STEER, action(qiro::ACTION_STEER)).status_code(),
            qiro::STATUS_OK);
  EXPECT_EQ(status_of(c).network_state(), qiro::NET_STATE_JOINING);

  const auto deadline = Clock::now() + 3s;
  qiro::StatusResponse s;
  // s is declared outside the loop so that the last status is still there for the checks, whether
  // the join finished or the deadline passed.
  do {
    std::this_thread::sleep_for(50ms);
    s = status_of(c);
  } while (s.network_state() != qiro::NET_STATE_JOINED && Clock::now() < deadline);
  EXPECT_EQ(s.network_state(), qiro::NET_STATE_JOINED);
  EXPECT_TRUE(s.joined());

  command(c, qiro::PKT_TYPE_NETWORK_LEAVE, action(qiro::ACTION_LEAVE));
  s = status_of(c);
  EXPECT_EQ(s.network_state(), qiro::NET_STATE_NO_NETWORK);
  EXPECT_FALSE(s.joined());
}

TEST(UnitSim, PeerDirectedActionNeedsTheReportedPeer) {
  UnitSim sim(quiet({"--peer-ip", "192.168.1.20"}));
  RawConnection c(sim.mgmt_port());
  const auto s = status_of(c);
  ASSERT_EQ(s.peer_ip(), Bytes("\xC0\xA8\x01\x14", 4));
  ASSERT_EQ(s.clients_size(), 1);

  auto steer = action(qiro::ACTION_STEER);
  steer.set_target_ip(s.peer_ip());
  EXPECT_EQ(command(c, qiro::PKT_TYPE_NETWORK_STEER, steer).status_code(), qiro::STATUS_OK);
  steer.set_target_ip(Bytes("\xC0\xA8\x01\x15", 4));
  EXPECT_EQ(command(c, qiro::PKT_TYPE_NETWORK_STEER, steer).status_code(),
            qiro::STATUS_ERR_INVALID_PARAM);
}

TEST(UnitSim, RestartClosesRefusesThenReportsSoftwareBoot) {
  // The half second keeps the port refusing long enough for the single connection attempt made
  // right after the close is seen.
  UnitSim sim(quiet({"--reboot-delay", "0.5"}));
  RawConnection c(sim.mgmt_port());
  ASSERT_EQ(status_of(c).boot_reason(), qiro::BOOT_REASON_POWER_ON);

  EXPECT_EQ(command(c, qiro::PKT_TYPE_REBOOT, action(qiro::ACTION_REBOOT)).status_code(),
            qiro::STATUS_OK);
  // The close has to be seen before the refusal is tested, because the unit acknowledges the
  // reboot first and would still accept connections until it goes down.
  EXPECT_TRUE(c.wait_closed(2s));
  EXPECT_FALSE(RawConnection(sim.mgmt_port()).connected());

  const auto deadline = Clock::now() + 3s;
  // A RawConnection connects once, in its constructor, and cannot be assigned, so each attempt
  // needs a new object behind the pointer.
  std::unique_ptr<RawConnection> again;
  while (Clock::now() < deadline) {
    again = std::make_unique<RawConnection>(sim.mgmt_port());
    if (again->connected()) break;
    std::this_thread::sleep_for(50ms);
  }
  // The pointer is tested first because it stays null if the loop body never runs.
  ASSERT_TRUE(again && again->connected());
  EXPECT_EQ(status_of(*again).boot_reason(), qiro::BOOT_REASON_SOFTWARE);
}

TEST(UnitSim, RestartIgnoredWhenAcknowledgementIsOff) {
  UnitSim sim(quiet({"--no-restart-ack"}));
  RawConnection c(sim.mgmt_port());
  // The request is sent by hand because command() would fail the test when no acknowledgement
  // comes, and here its absence is the expected result.
  c.send(qiro::PKT_TYPE_REBOOT, action(qiro::ACTION_REBOOT).SerializeAsString());
  EXPECT_FALSE(c.wait_for(qiro::PKT_TYPE_STATUS_RESP, 500ms));
  // An answer on the same connection, still with the power-on reason, shows that the unit did not
  // restart silently.
  EXPECT_EQ(status_of(c).boot_reason(), qiro::BOOT_REASON_POWER_ON);
}

// A GBL-shaped image: a header tag, the application tag carrying the product id, an end tag,
// then filler so that the image spans several chunks.
Bytes gbl_image(const std::string& product) {
  // Writes the value lowest byte first, so 8 becomes 08 00 00 00.
  auto le32 = [](std::uint32_t v) {
    return Bytes{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                 static_cast<char>(v >> 24)};
  };
  // Each tag is a four-byte id, a four-byte length and that many bytes of data, so this one takes
  // 4 + 4 + 8 = 16 bytes.
  Bytes img = le32(0x03A617EB) + le32(8) + Bytes(8, '\x01');
  Bytes app(28, '\0');
  // The product id starts at byte 12 of the 28, with zeros behind it. It may have at most 16
  // characters; a longer one would make the data outgrow the length of 28 written below.
  app.replace(12, product.size(), product);
  img += le32(0xF40A0AF4) + le32(28) + app;
  img += le32(0xFC0404FC) + le32(4) + Bytes(4, '\x02');
  // The tags take 16 + 36 + 12 = 64 bytes, so 2436 filler bytes bring the image to 2500. flash()
  // then sends chunks of 1024, 1024 and 452 bytes.
  img += Bytes(2500 - img.size(), '\x5A');
  return img;
}

qiro::OtaStatusResponse ota_exchange(RawConnection& c, unsigned type, std::string_view payload) {
  return exchange<qiro::OtaStatusResponse>(c, type, payload, qiro::PKT_TYPE_OTA_STATUS);
}

// Streams the image and returns FINISH's status code.
int flash(RawConnection& c, const Bytes& image) {
  qiro::OtaBeginRequest begin;
  begin.set_total_size(static_cast<std::uint32_t>(image.size()));
  EXPECT_EQ(ota_exchange(c, qiro::PKT_TYPE_OTA_BEGIN, begin.SerializeAsString()).status_code(),
            qiro::OTA_OK);
  for (std::size_t off = 0; off < image.size(); off += 1024) {
    const std::size_t n = std::min<std::size_t>(1024, image.size() - off);
    // A chunk starts with its offset in four bytes and its length in two, both lowest byte first.
    // The second chunk's header is 00 04 00 00 00 04, and the last one's length of 452 is C4 01.
    Bytes chunk{static_cast<char>(off),       static_cast<char>(off >> 8),
                static_cast<char>(off >> 16), static_cast<char>(off >> 24),
                static_cast<char>(n),         static_cast<char>(n >> 8)};
    chunk += image.substr(off, n);
    const auto r = ota_exchange(c, qiro::PKT_TYPE_OTA_CHUNK, chunk);
    EXPECT_EQ(r.status_code(), qiro::OTA_OK);
    EXPECT_EQ(r.bytes_written(), off + n);
    // The percentage is rounded down by integer division: for 2500 bytes the three chunks give 40,
    // 81 (from 81.92) and 100.
    EXPECT_EQ(r.percent(), (off + n) * 100 / image.size());
  }
  // FINISH's code is returned unchecked because callers use this for images that should be refused
  // as well as for good ones.
  return ota_exchange(c, qiro::PKT_TYPE_OTA_FINISH, {}).status_code();
}

TEST(UnitSim, FirmwareImageIsCheckedAgainstTheBoardAtFinish) {
  UnitSim sim(quiet({"--board-name", "KEVA-MG24", "--reboot-delay", "0.2"}));
  {
    RawConnection c(sim.mgmt_port());
    // The two product ids differ only in the last character, so the check has to compare the whole
    // name. The refusal comes at FINISH, after every chunk was accepted.
    EXPECT_EQ(flash(c, gbl_image("KEVA-MG26")), qiro::OTA_VERIFY_FAIL);
    // The wait is longer than the 0.2 second reboot delay, so a reboot started by mistake would
    // show up within it. The same connection then carries the second transfer.
    EXPECT_FALSE(c.wait_closed(300ms)) << "a refused image must not reboot the unit";
    EXPECT_EQ(flash(c, gbl_image("KEVA-MG24")), qiro::OTA_VERIFY_OK);
    EXPECT_TRUE(c.wait_closed(2s));
  }
  const auto deadline = Clock::now() + 3s;
  std::unique_ptr<RawConnection> again;
  // The body runs at least once, so the pointer is set before the condition and the check below
  // use it.
  do {
    std::this_thread::sleep_for(50ms);
    again = std::make_unique<RawConnection>(sim.mgmt_port());
  } while (!again->connected() && Clock::now() < deadline);
  ASSERT_TRUE(again->connected());
  EXPECT_EQ(status_of(*again).boot_reason(), qiro::BOOT_REASON_OTA_INSTALLED);
}

TEST(UnitSim, FirmwareStageFaults) {
  {
    UnitSim sim(quiet({"--ota-fail", "begin=BUSY"}));
    RawConnection c(sim.mgmt_port());
    qiro::OtaBeginRequest begin;
    begin.set_total_size(100);
    EXPECT_EQ(ota_exchange(c, qiro::PKT_TYPE_OTA_BEGIN, begin.SerializeAsString()).status_code(),
              qiro::OTA_BUSY);
  }
  {
    // The first chunk is acknowledged, then the connection drops; a new connection carries on
    // from where the transfer stood.
    UnitSim sim(quiet({"--drop-after-chunks", "1"}));
    const Bytes image = gbl_image("KEVA-MG24");
    RawConnection c(sim.mgmt_port());
    qiro::OtaBeginRequest begin;
    begin.set_total_size(static_cast<std::uint32_t>(image.size()));
    ota_exchange(c, qiro::PKT_TYPE_OTA_BEGIN, begin.SerializeAsString());
    // Header for offset 0 and length 0x0400, that is 1024 bytes.
    Bytes first{0, 0, 0, 0, 0, 4};
    first += image.substr(0, 1024);
    EXPECT_EQ(ota_exchange(c, qiro::PKT_TYPE_OTA_CHUNK, first).status_code(), qiro::OTA_OK);
    EXPECT_TRUE(c.wait_closed(2s));
    RawConnection c2(sim.mgmt_port());
    // Header for offset 1024 with the same length. No new BEGIN is sent on this connection, as
    // that would not show the transfer being carried on.
    Bytes second{0, 4, 0, 0, 0, 4};
    second += image.substr(1024, 1024);
    const auto r = ota_exchange(c2, qiro::PKT_TYPE_OTA_CHUNK, second);
    EXPECT_EQ(r.status_code(), qiro::OTA_OK);
    // The count includes the 1024 bytes sent over the dropped connection, which shows that the
    // progress belongs to the unit and not to the connection.
    EXPECT_EQ(r.bytes_written(), 2048u);
  }
}

TEST(UnitSim, ReplyFaults) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Whether each reply is expected to arrive within the short waits below.
    bool status_answered;
    bool config_answered;
  };
  const Case cases[] = {
      {"silenced status, split and garbled writes",
       {"--silent", "status", "--split", "3", "--garbage"},
       false,
       true},
      {"silenced by reply type", {"--silent", "0x97"}, false, true},
      // The false header claims ~38 KB, so the parser holds every reply behind it.
      {"stray start byte", {"--stray-sof"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnitSim sim(quiet(c.args));
    RawConnection conn(sim.mgmt_port());
    // Both requests go out before any waiting. While the test waits for the configuration, a
    // status reply that arrives first is queued, and the last check of the loop finds it there.
    conn.send(qiro::PKT_TYPE_STATUS_REQ);
    conn.send(qiro::PKT_TYPE_GET_CONFIG);
    // The timeouts are short because an expected silence has to be waited out in full.
    auto cfg = conn.wait_for(qiro::PKT_TYPE_CONFIG_RESP, 500ms);
    EXPECT_EQ(cfg.has_value(), c.config_answered);
    if (cfg) {
      qiro::BridgeNvmConfig parsed;
      EXPECT_TRUE(parsed.ParseFromString(cfg->payload));
      EXPECT_EQ(parsed.version(), 1u);
    }
    EXPECT_EQ(conn.wait_for(qiro::PKT_TYPE_STATUS_RESP, 300ms).has_value(), c.status_answered);
  }
}

TEST(UnitSim, RadioScanAndGpioDiagnostics) {
  UnitSim sim(quiet({"--channel", "15", "--pan-id", "0x1A62"}));
  RawConnection c(sim.mgmt_port());
  auto scan = [&](std::uint32_t mask, std::uint32_t max) {
    qiro::RfScanRequest req;
    req.set_channel_mask(mask);
    req.set_max_beacons(max);
    return exchange<qiro::RfScanResponse>(c, qiro::PKT_TYPE_RF_SCAN_REQ, req.SerializeAsString(),
                                          qiro::PKT_TYPE_RF_SCAN_RESP);
  };
  // Bit n of the mask selects channel n, so 1 << 15 asks only for the unit's own channel. Up to
  // eight beacons are allowed, yet just its own network may answer.
  const auto own = scan(1u << 15, 8);
  ASSERT_EQ(own.beacons_size(), 1);
  EXPECT_EQ(own.beacons(0).pan_id(), 0x1A62u);
  EXPECT_EQ(own.beacons(0).channel(), 15u);
  // With no channel bit set the scan still finds networks, and the count stops at the requested
  // maximum of two.
  EXPECT_EQ(scan(0, 2).beacons_size(), 2);

  qiro::GpioDiagRequest req;
  req.set_read_button(true);
  req.set_reset_button_latch(true);
  // 0x5 sets bits 0 and 2; the reply has to report the same mask.
  req.set_set_led_mask(0x5);
  c.send(qiro::PKT_TYPE_GPIO_DIAG_REQ, req.SerializeAsString());
  auto f = c.wait_for(qiro::PKT_TYPE_GPIO_DIAG_RESP);
  qiro::GpioDiagResponse g;
  ASSERT_TRUE(f && g.ParseFromString(f->payload));
  EXPECT_EQ(g.led_mask(), 0x5u);
  EXPECT_EQ(g.button_press_count(), 0u);
}

// One probe to the simulator's discovery port; the frames of every datagram that answers.
std::vector<std::vector<Frame>> probe(std::uint16_t port, std::chrono::milliseconds listen) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in to = loopback(port);
  qiro::DiscoverySearchRequest req;
  req.set_magic(qiro::DISC_MAGIC);
  const Bytes frame = qiro::build_mgmt_frame(qiro::PKT_TYPE_DISC_SEARCH, req.SerializeAsString());
  sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  std::vector<std::vector<Frame>> datagrams;
  // The probe listens for the whole period instead of stopping at the first answer, so a surplus
  // datagram is noticed too. Every call with a working unit therefore takes the full listening
  // time.
  const auto deadline = Clock::now() + listen;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    // The remaining time is checked before poll is called, so a negative value never reaches it as
    // an endless wait.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[2048];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    Bytes data(buf, static_cast<std::size_t>(n));
    // Each datagram is parsed by itself and keeps its own list, with no bytes carried over, so
    // tests can check how many frames the unit packed into each one.
    datagrams.push_back(qiro::parse_mgmt_frames(data));
  }
  close(fd);
  return datagrams;
}

TEST(UnitSim, DiscoveryAnnouncesTheProfile) {
  UnitSim sim(quiet({"--mac", "00:1A:2B:3C:4D:5E", "--model", "TOVO26", "--hostname", "lab"}));
  const auto datagrams = probe(sim.disc_port(), 500ms);
  ASSERT_EQ(datagrams.size(), 1u);
  ASSERT_EQ(datagrams[0].size(), 1u);
  ASSERT_EQ(datagrams[0][0].type, qiro::PKT_TYPE_DISC_ANNOUNCE);
  qiro::DiscoveryAnnounceResponse a;
  ASSERT_TRUE(a.ParseFromString(datagrams[0][0].payload));
  EXPECT_EQ(a.magic(), qiro::DISC_MAGIC);
  // The address begins with a zero byte, so without the explicit length of 6 the string would come
  // out empty.
  EXPECT_EQ(a.mac(), Bytes("\x00\x1A\x2B\x3C\x4D\x5E", 6));
  EXPECT_EQ(a.ip(), Bytes("\x7F\x00\x00\x01", 4));
  EXPECT_EQ(a.config_port(), sim.mgmt_port());
  EXPECT_EQ(a.device_type(), qiro::DEVICE_MODEL_TOVO26);
  EXPECT_EQ(a.ota_device_id(), 92u);
  EXPECT_EQ(a.hostname(), "lab");
}

TEST(UnitSim, DiscoveryScaleAndFrameFaults) {
  UnitSim sim(quiet({"--announce-units", "5", "--disc-double", "--disc-bad-magic"}));
  const auto datagrams = probe(sim.disc_port(), 500ms);
  ASSERT_EQ(datagrams.size(), 3u);  // 2 + 2 + 1 frames
  // Sets drop duplicates, so a size of five at the end means that all five units announced
  // different addresses.
  std::set<Bytes> macs;
  std::set<Bytes> ips;
  for (const auto& d : datagrams) {
    for (const auto& f : d) {
      qiro::DiscoveryAnnounceResponse a;
      // The wrong magic is an ordinary field value: the frame and message still parse, and only
      // the comparison below tells the announcement apart from a valid one.
      ASSERT_TRUE(a.ParseFromString(f.payload));
      EXPECT_NE(a.magic(), qiro::DISC_MAGIC);
      macs.insert(a.mac());
      ips.insert(a.ip());
    }
  }
  EXPECT_EQ(macs.size(), 5u);
  EXPECT_EQ(ips.size(), 5u);
}

}  // namespace
