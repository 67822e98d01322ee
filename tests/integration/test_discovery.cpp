// The blocking discovery scan in unicast mode against simulators and a scripted responder
// on loopback, plus the pure pieces it is built from (target map, unit keys, datagram
// parsing). Nothing here broadcasts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "integration/support/probe_responder.hpp"
#include "integration/support/process_counts.hpp"
#include "integration/support/unit_sim.hpp"
#include "qiro/discovery.hpp"
#include "qiro/socket.hpp"
#include "support/hex.hpp"
#include "unit/support/wine.hpp"

namespace qiro {
namespace {

using models::DiscoveredBridge;
using test::announce_frame;
using test::announcement;
using test::from_hex;
using test::ProbeResponder;
using ::testing::ElementsAre;
using ::testing::SizeIs;
using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

// ---- pieces ----------------------------------------------------------------------------

TEST(DiscoveryProbe, IsTheElevenByteSearchFrame) {
  EXPECT_EQ(build_discovery_probe(), from_hex("55 A0 00 06 08 CF A4 A5 8A 05 BA"));
}

TEST(TargetMap, BroadcastModeGroupsTargetsByInterfaceInFirstSeenOrder) {
  const std::vector<BroadcastTarget> pairs = {
      {"0.0.0.0", "169.254.255.255"},   {"0.0.0.0", "255.255.255.255"},
      {"10.0.0.5", "10.255.255.255"},   {"10.0.0.5", "255.255.255.255"},
      {"192.168.1.2", "192.168.1.255"}, {"192.168.1.2", "255.255.255.255"},
  };
  // Without a target text the pairs are only regrouped: six pairs over three interfaces become
  // three sources with two targets each, in the order in which both first appear.
  EXPECT_THAT(build_target_map(pairs, std::nullopt),
              ElementsAre(ProbeSource{"0.0.0.0", {"169.254.255.255", "255.255.255.255"}},
                          ProbeSource{"10.0.0.5", {"10.255.255.255", "255.255.255.255"}},
                          ProbeSource{"192.168.1.2", {"192.168.1.255", "255.255.255.255"}}));
  // An empty target text is no target at all.
  EXPECT_EQ(build_target_map(pairs, std::string()), build_target_map(pairs, std::nullopt));
}

TEST(TargetMap, UnicastModeSendsFromEveryInterfaceAndTheWildcard) {
  const std::vector<BroadcastTarget> pairs = {{"10.0.0.5", "10.255.255.255"},
                                              {"10.0.0.5", "255.255.255.255"},
                                              {"172.16.0.9", "255.255.255.255"}};
  auto map = build_target_map(pairs, std::string("192.168.7.7"));
  // A set, because the order of the sources is not part of what is checked here.
  std::set<std::string> interfaces;
  for (const ProbeSource& source : map) {
    interfaces.insert(source.interface_address);
    EXPECT_THAT(source.targets, ElementsAre("192.168.7.7"));
  }
  // The set would hide an interface listed twice, so the number of sources is checked as well: two
  // interfaces and the wildcard.
  EXPECT_THAT(map, SizeIs(3));
  EXPECT_EQ(interfaces, (std::set<std::string>{"0.0.0.0", "10.0.0.5", "172.16.0.9"}));
}

TEST(TargetMap, HostWithoutUsableAddressGetsTheWildcardFallbacks) {
  // Stands in for the host's adapters while it is in scope, so the result does not depend on the
  // machine. A loopback address alone gives no usable broadcast source.
  ScopedHostNetwork host([] {
    return std::vector<Adapter>{Adapter{"lo", {AdapterAddress{true, "127.0.0.1", 8}}}};
  });
  EXPECT_THAT(build_target_map(get_broadcast_addresses(), std::nullopt),
              ElementsAre(ProbeSource{"0.0.0.0", {"169.254.255.255", "255.255.255.255"}}));
}

TEST(DiscoveredUnits, KeyByMacThenIpThenSenderAndKeepFirstSeenPlace) {
  auto unit = [](std::string mac, std::optional<std::string> ip, std::string from,
                 std::string hostname) {
    // Value initialisation zeroes the fields that the test does not set.
    DiscoveredBridge b{};
    b.magic = DISC_MAGIC;
    b.mac = std::move(mac);
    b.ip = std::move(ip);
    b.from_ip = std::move(from);
    b.hostname = std::move(hostname);
    return b;
  };
  DiscoveredUnits units;
  units.store(unit("AA:00:00:00:00:01", "10.0.0.1", "10.0.0.1", "first"));
  units.store(unit("", "10.0.0.2", "10.0.0.9", "by-ip"));
  units.store(unit("", std::nullopt, "10.0.0.3", "by-sender"));
  // Same MAC as the first unit, so this replaces that record and keeps its place at the front.
  units.store(unit("AA:00:00:00:00:01", "10.0.0.1", "10.0.0.1", "first-again"));
  units.store(unit("", "10.0.0.2", "10.0.0.8", "by-ip-again"));

  std::vector<std::string> hostnames;
  for (const auto& r : units.records()) hostnames.push_back(r.hostname);
  EXPECT_THAT(hostnames, ElementsAre("first-again", "by-ip-again", "by-sender"));
  ASSERT_NE(units.find("10.0.0.3"), nullptr);
  EXPECT_EQ(units.find("10.0.0.3")->hostname, "by-sender");
  EXPECT_EQ(units.find("10.0.0.9"), nullptr);
}

// A flood of fake units is cut at the bounds: a few units per sender, a limit in all, and
// what was turned away is reported by sender. Known units are still updated.
TEST(DiscoveredUnits, BoundsUnitsPerSenderAndInAllAndReportsTheRest) {
  // Each n used here gives its own MAC and address, so two units share a key only when they are
  // built from the same n.
  auto unit = [](int n, std::string from) {
    DiscoveredBridge b{};
    b.magic = DISC_MAGIC;
    b.mac = "AA:00:00:00:" + std::to_string(n / 100) + ":" + std::to_string(n % 100);
    b.ip = "10.9." + std::to_string(n / 250) + "." + std::to_string(n % 250);
    b.from_ip = std::move(from);
    b.hostname = "u" + std::to_string(n);
    return b;
  };
  // At most 3 units per sender and 5 in all.
  DiscoveredUnits units(3, 5);
  std::vector<bool> kept;
  // Units 0 to 2 fill the sender's share; 3 to 5 are turned away and counted against 10.1.2.3.
  for (int n = 0; n < 6; ++n) kept.push_back(units.store(unit(n, "10.1.2.3")));
  EXPECT_THAT(kept, ElementsAre(true, true, true, false, false, false));
  auto again = unit(1, "10.1.2.3");
  again.hostname = "u1-again";
  EXPECT_TRUE(units.store(again));  // a unit already held is still updated
  // Each unit has a sender of its own, so only the total counts: 10 and 11 raise it from 3 to 5,
  // while 12 and 13 find it full.
  for (int n = 10; n < 14; ++n) units.store(unit(n, "10.0.0." + std::to_string(n)));

  std::vector<std::string> hostnames;
  for (const auto& r : units.records()) hostnames.push_back(r.hostname);
  EXPECT_THAT(hostnames, ElementsAre("u0", "u1-again", "u2", "u10", "u11"));
  const DiscoveryFloodReport& report = units.flood_report();
  EXPECT_THAT(report.senders, ElementsAre(FloodedSender{"10.1.2.3", 3}));
  EXPECT_EQ(report.over_unit_limit, 2u);
  // The sum of both reasons: 3 over the sender's limit and 2 over the total.
  EXPECT_EQ(report.ignored, 5u);
  EXPECT_EQ(report.per_sender_limit, 3u);
  EXPECT_EQ(report.unit_limit, 5u);
}

TEST(DiscoveredUnits, NamesOnlyTheFirstFloodingSendersAndCountsTheOthers) {
  // The total limit is far above the 40 units kept, so only the limit per sender takes effect.
  DiscoveredUnits units(1, 10000);
  for (int sender = 0; sender < 40; ++sender) {
    // Each sender keeps its first unit and has two turned away, which makes 80 over 40 senders.
    for (int n = 0; n < 3; ++n) {
      DiscoveredBridge b{};
      b.mac = "AA:" + std::to_string(sender) + ":" + std::to_string(n);
      b.from_ip = "10.2.0." + std::to_string(sender);
      units.store(b);
    }
  }
  const DiscoveryFloodReport& report = units.flood_report();
  EXPECT_EQ(units.size(), 40u);
  ASSERT_EQ(report.senders.size(), DISCOVERY_MAX_REPORTED_SENDERS);
  EXPECT_EQ(report.senders.front(), (FloodedSender{"10.2.0.0", 2}));
  // The list of names is capped, yet nothing is lost from the totals: senders past the cap are
  // counted here, and their units are still part of `ignored`.
  EXPECT_EQ(report.unlisted_senders, 40u - DISCOVERY_MAX_REPORTED_SENDERS);
  EXPECT_EQ(report.ignored, 80u);
}

TEST(ParseAnnouncements, TakesEveryValidAnnouncementFrameOfOneDatagram) {
  // The s suffix is needed: these MACs contain zero bytes, and a plain literal would be cut at the
  // first one when turned into a string.
  const Bytes a = announce_frame(announcement("\x02\x51\x00\x00\x00\x01"s, "", "a"));
  const Bytes b = announce_frame(announcement("\x02\x51\x00\x00\x00\x02"s, "", "b"));
  auto bad_magic = announcement("\x02\x51\x00\x00\x00\x03"s, "", "c");
  // The frame around it stays well formed, so only the check of the decoded magic can drop this
  // one.
  bad_magic.set_magic(5);
  const Bytes status = build_mgmt_frame(qiro::PKT_TYPE_STATUS_RESP, "");
  // A correct frame whose payload cannot be decoded. It must be dropped without an exception and
  // without losing the valid frame after it.
  const Bytes undecodable = build_mgmt_frame(qiro::PKT_TYPE_DISC_ANNOUNCE, "\xff\xff\xff");

  struct Case {
    const char* name;
    Bytes datagram;
    std::vector<std::string> hostnames;
  };
  const std::vector<Case> cases = {
      {"two frames", a + b, {"a", "b"}},
      {"other frame types are ignored", status + a, {"a"}},
      {"wrong magic and undecodable payloads are dropped",
       announce_frame(bad_magic) + undecodable + b,
       {"b"}},
      {"garbage between frames is skipped", "\x01\x02" + a + "\x00"s, {"a"}},
      // A stray start byte claims a length reaching past the datagram's end: nothing.
      {"stray start byte", "\x55" + a, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> hostnames;
    for (const auto& unit : parse_announcements(c.datagram, "192.168.1.50")) {
      hostnames.push_back(unit.hostname);
      EXPECT_EQ(unit.from_ip, "192.168.1.50");
      EXPECT_EQ(unit.ip, "192.168.1.50");  // announced without an address
    }
    // Comparing the whole list checks the order too: units come out as their frames lie in the
    // datagram.
    EXPECT_EQ(hostnames, c.hostnames);
  }
}

// ---- scans against a scripted responder ------------------------------------------------

TEST(DiscoverSync, SendsThreeSweepsFromEveryInterfaceToTheTarget) {
  // An empty list means that the probe gets no answer; the responder only records what arrives.
  ProbeResponder responder([](int) { return std::vector<Bytes>{}; });
  // 2.4 s leaves room for sweeps at about 0, 1 and 2 s.
  auto found = discover_sync(2.4, responder.port(), "127.0.0.1");
  EXPECT_TRUE(found.empty());

  // One socket per interface address plus the wildcard one, whose probes leave from
  // 127.0.0.1 towards a loopback target.
  std::set<std::string> expected_sources{"127.0.0.1"};
  // Wine never delivers a datagram sent to 127.0.0.1 from a socket bound to another
  // interface's address; there only the wildcard socket's probes can be checked.
  const bool wine = qiro::test::running_under_wine();
  bool other_interfaces = false;
  for (const BroadcastTarget& pair : get_broadcast_addresses()) {
    if (pair.interface_address == ANY_IPV4_ADDRESS) continue;
    if (wine && pair.interface_address.rfind("127.", 0) != 0) {
      other_interfaces = true;
      continue;
    }
    // An interface with several broadcast targets appears in several pairs; the set keeps it once,
    // matching its single socket.
    expected_sources.insert(pair.interface_address);
  }
  std::set<std::string> sources;
  const auto by_sender = responder.probes_by_sender();
  for (const auto& [sender, probes] : by_sender) {
    SCOPED_TRACE(sender);
    sources.insert(probes.front().from.ip);
    // Stops the test on another count, because the lines below index up to probes[2].
    ASSERT_THAT(probes, SizeIs(3));
    for (const auto& p : probes) EXPECT_EQ(p.data, build_discovery_probe());
    // A lower bound a little under the interval, since the times are those of arrival and vary
    // with scheduling.
    EXPECT_GE(probes[1].at - probes[0].at, std::chrono::milliseconds(900));
    EXPECT_GE(probes[2].at - probes[1].at, std::chrono::milliseconds(900));
  }
  EXPECT_EQ(sources, expected_sources);
  // Two sockets bound to the same address would look like one in `sources`; the number of senders
  // tells them apart.
  EXPECT_EQ(by_sender.size(), expected_sources.size());
  // Comes last so that every check above has already run. A failure recorded there still counts,
  // as a skip does not cover it.
  if (other_interfaces) {
    GTEST_SKIP() << "the probes from non-loopback interface addresses were not checked: wine "
                    "does not deliver UDP from them to 127.0.0.1";
  }
}

TEST(DiscoverSync, MaxProbesOneSendsOnlyTheFirstSweepAndListensOn) {
  ProbeResponder responder([](int) { return std::vector<Bytes>{}; });
  const auto start = Clock::now();
  // At 0.2 s between sweeps the 1.5 s would allow several, so a single probe per sender can only
  // come from the limit of 1.
  discover_sync(1.5, responder.port(), "127.0.0.1", 0.2, 1);
  // The scan must not end early just because it has no more probes to send: late answers would be
  // lost.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1400));
  const auto by_sender = responder.probes_by_sender();
  // With no sender at all the loop below would check nothing and pass.
  ASSERT_FALSE(by_sender.empty());
  for (const auto& [sender, probes] : by_sender) EXPECT_THAT(probes, SizeIs(1)) << sender;
}

TEST(DiscoverSync, ZeroTimeoutSendsTheFirstSweepAndReturnsAtOnce) {
  // Answers every probe, so the empty results below mean that the scan did not wait, not that
  // nobody replied.
  ProbeResponder responder([](int) {
    return std::vector<Bytes>{announce_frame(announcement("\x02\x00\x00\x00\x00\x01"s, "", "u"))};
  });
  // A finite negative timeout counts as zero; negative infinity is refused, as a later test shows.
  for (double timeout : {0.0, -1.0}) {
    SCOPED_TRACE(timeout);
    const auto start = Clock::now();
    EXPECT_TRUE(discover_sync(timeout, responder.port(), "127.0.0.1").empty());
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  }
  // The probes were sent all the same.
  for (int i = 0; i < 100 && responder.probes().empty(); ++i) {
    // The scan does not wait for delivery, so the probes may still be on their way. They get up to
    // 100 times 10 ms, or 1 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(responder.probes().empty());
}

TEST(DiscoverSync, LaterAnnouncementReplacesTheRecordInItsFirstPlace) {
  // Every probe is answered by unit A, then unit B; both carry the probe's number.
  ProbeResponder responder([](int index) {
    auto a = announcement("\xAA\x00\x00\x00\x00\x01"s, "\x0A\x00\x00\x01"s, "unit-a");
    auto b = announcement("\xBB\x00\x00\x00\x00\x02"s, "\x0A\x00\x00\x02"s, "unit-b");
    // The probe's number travels in connected_peers, so the records show which answer was kept
    // last.
    a.set_connected_peers(static_cast<std::uint32_t>(index));
    b.set_connected_peers(static_cast<std::uint32_t>(index));
    return std::vector<Bytes>{announce_frame(a), announce_frame(b)};
  });
  auto found = discover_sync(1.5, responder.port(), "127.0.0.1", 0.5, 2);
  // Probes are numbered from 0 over all sockets, so the last number is one less than their count.
  const auto last_probe = static_cast<std::uint32_t>(responder.probes().size() - 1);
  ASSERT_THAT(found, SizeIs(2));
  EXPECT_EQ(found[0].mac, "AA:00:00:00:00:01");
  EXPECT_EQ(found[0].ip, "10.0.0.1");
  EXPECT_EQ(found[0].from_ip, "127.0.0.1");
  EXPECT_EQ(found[1].mac, "BB:00:00:00:00:02");
  // With a single probe the first and the last answer would be the same, and the comparisons below
  // would prove nothing.
  EXPECT_GT(last_probe, 0u);
  EXPECT_EQ(found[0].connected_peers, last_probe);
  EXPECT_EQ(found[1].connected_peers, last_probe);
}

TEST(DiscoverSync, UnitsWithoutMacAreKeyedByAddress) {
  ProbeResponder responder([](int index) {
    // Two units without MAC: one announcing 10.1.2.3 (its hostname changes per probe), one
    // announcing no address at all, so the sender address keys it.
    return std::vector<Bytes>{
        announce_frame(announcement("", "\x0A\x01\x02\x03", "ip-" + std::to_string(index))) +
        announce_frame(announcement("", "", "sender"))};
  });
  auto found = discover_sync(0.6, responder.port(), "127.0.0.1");
  ASSERT_THAT(found, SizeIs(2));
  EXPECT_EQ(found[0].ip, "10.1.2.3");
  // The hostname comes from the answer to the last probe, so the records were merged by address
  // although their names differed.
  EXPECT_EQ(found[0].hostname, "ip-" + std::to_string(responder.probes().size() - 1));
  EXPECT_EQ(found[1].ip, "127.0.0.1");
  EXPECT_EQ(found[1].hostname, "sender");
}

TEST(DiscoverSync, PortOutsideTheRangeThrowsAndClosesEverySocket) {
  // Taken before the calls, so that a socket left open on the way out by an exception shows as a
  // higher count.
  const std::size_t before = qiro::test::open_handle_count();
  // -1 and 65536 lie just outside the 16-bit range. 70000 cut to 16 bits would be the valid port
  // 4464, so the check has to come before any narrowing.
  for (int port : {-1, 65536, 70000}) {
    SCOPED_TRACE(port);
    EXPECT_THROW(discover_sync(0.5, port, "127.0.0.1"), std::invalid_argument);
  }
  EXPECT_EQ(qiro::test::open_handle_count(), before);
}

TEST(DiscoverSync, TimesThatAreNotFiniteAreRefusedBeforeAnyProbe) {
  ProbeResponder responder([](int) { return std::vector<Bytes>{}; });
  // Counted after the responder has started, so its own socket is part of both counts.
  const std::size_t before = qiro::test::open_handle_count();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double timeout;
    double retry_interval;
  };
  const Case cases[] = {{"timeout nan", nan, 1.0},
                        {"timeout inf", inf, 1.0},
                        {"timeout -inf", -inf, 1.0},
                        {"retry interval nan", 0.5, nan},
                        {"retry interval inf", 0.5, inf}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(discover_sync(c.timeout, responder.port(), "127.0.0.1", c.retry_interval),
                 std::invalid_argument);
  }
  EXPECT_EQ(qiro::test::open_handle_count(), before);
  // A probe sent by mistake needs a moment to arrive; without the pause the count of 0 could be
  // read too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(responder.probe_count(), 0u);
}

TEST(DiscoverSync, ClosesEverySocketAfterAScan) {
  ProbeResponder responder([](int) {
    return std::vector<Bytes>{announce_frame(announcement("\x02\x00\x00\x00\x00\x07"s, "", "u"))};
  });
  const std::size_t before = qiro::test::open_handle_count();
  // Every probe is answered with the same MAC, so answers to several sockets still make one unit.
  // This is the normal way out; the port test covers the one by exception.
  EXPECT_THAT(discover_sync(0.3, responder.port(), "127.0.0.1"), SizeIs(1));
  EXPECT_EQ(qiro::test::open_handle_count(), before);
}

TEST(DiscoverSync, UnreachableTargetReturnsEmptyAtOnce) {
  // Not an address: not one probe can be sent, so there is nothing to wait for.
  const auto start = Clock::now();
  // The 3 s timeout is well above the 500 ms allowed below, so a scan that waited it out would
  // fail.
  EXPECT_TRUE(discover_sync(3.0, 6602, "not-an-address").empty());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
}

// ---- scans against the simulator -------------------------------------------------------

struct SimCase {
  // Becomes part of the test's name, so it must be unique and may hold only letters, digits and
  // underscores.
  const char* name;
  std::vector<std::string> flags;
  // The exact number of units the scan must return; 0 for faults that make every announcement
  // unusable.
  std::size_t units;
};

class DiscoverSyncSimulator : public ::testing::TestWithParam<SimCase> {};

TEST_P(DiscoverSyncSimulator, FindsWhatTheUnitAnnounces) {
  const SimCase& c = GetParam();
  std::vector<std::string> flags = {"--quiet", "--mac", "02:51:AA:BB:CC:01", "--ip", "10.0.0.7"};
  // The case's flags come on top of a fixed MAC and address, so the checks below know what the
  // unit announces.
  flags.insert(flags.end(), c.flags.begin(), c.flags.end());
  test::UnitSim sim(flags);
  auto found = discover_sync(1.2, sim.disc_port(), "127.0.0.1");
  ASSERT_THAT(found, SizeIs(c.units));
  // An empty result is already confirmed here, and found[0] would not exist.
  if (c.units == 0) return;
  EXPECT_EQ(found[0].mac, "02:51:AA:BB:CC:01");
  EXPECT_EQ(found[0].config_port, sim.mgmt_port());
  EXPECT_EQ(found[0].from_ip, "127.0.0.1");
  // Runs only for cases with several units: the others must have MACs of their own and not repeat
  // the first.
  for (std::size_t i = 1; i < found.size(); ++i) {
    EXPECT_NE(found[i].mac, found[0].mac);
  }
}

// All five units of many_units come from one sender, so that case also needs a limit per sender of
// at least 5.
INSTANTIATE_TEST_SUITE_P(Faults, DiscoverSyncSimulator,
                         ::testing::Values(SimCase{"plain", {}, 1},
                                           SimCase{"two_frames_per_datagram", {"--disc-double"}, 2},
                                           SimCase{"many_units", {"--announce-units", "5"}, 5},
                                           SimCase{"wrong_magic", {"--disc-bad-magic"}, 0},
                                           SimCase{"stray_start_byte", {"--disc-stray-sof"}, 0},
                                           SimCase{"silent", {"--disc-silent"}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// One host answering with thousands of distinct units stands for a few of them only, and
// the scan says so.
TEST(DiscoverSyncSimulatorFlood, OneSenderStandsForAFewUnitsAndTheRestAreReported) {
  test::UnitSim sim({"--quiet", "--announce-units", "3000"});
  DiscoveryScanStats stats;
  // The retry interval and number of probes are the defaults, spelled out only to reach the last
  // parameter, through which the scan hands back its statistics.
  auto found = discover_sync(1.2, sim.disc_port(), "127.0.0.1", DEFAULT_RETRY_INTERVAL,
                             DEFAULT_MAX_PROBES, &stats);
  EXPECT_THAT(found, SizeIs(DISCOVERY_MAX_UNITS_PER_SENDER));
  ASSERT_THAT(stats.flood.senders, SizeIs(1));
  EXPECT_EQ(stats.flood.senders[0].address, "127.0.0.1");
  EXPECT_GT(stats.flood.senders[0].ignored, 0u);
  // Only one sender exists, so its count must equal the total. A difference would mean that units
  // were dropped for another reason.
  EXPECT_EQ(stats.flood.ignored, stats.flood.senders[0].ignored);
  // The limit per sender cuts in first, so this flood never fills the list for other hosts.
  EXPECT_EQ(stats.flood.over_unit_limit, 0u);
}

TEST(DiscoverSyncSimulatorAddress, UnitWithoutAnnouncedAddressGetsTheSenderAddress) {
  test::UnitSim sim({"--quiet", "--disc-no-ip"});
  auto found = discover_sync(0.6, sim.disc_port(), "127.0.0.1");
  ASSERT_THAT(found, SizeIs(1));
  EXPECT_EQ(found[0].ip, "127.0.0.1");
  // raw_ip keeps what was announced, so a caller can tell a filled-in address from one the unit
  // gave itself.
  EXPECT_TRUE(found[0].raw_ip.empty());
}

TEST(DiscoverSyncSimulatorAddress, TwoSimulatorsOnePortEach) {
  test::UnitSim first({"--quiet", "--mac", "02:51:00:00:00:01"});
  test::UnitSim second({"--quiet", "--mac", "02:51:00:00:00:02"});
  // Both units share the loopback address and differ only in their port. Each scan probes one port
  // and so must find just the unit behind it.
  auto a = discover_sync(0.6, first.disc_port(), "127.0.0.1");
  auto b = discover_sync(0.6, second.disc_port(), "127.0.0.1");
  ASSERT_THAT(a, SizeIs(1));
  ASSERT_THAT(b, SizeIs(1));
  EXPECT_EQ(a[0].mac, "02:51:00:00:00:01");
  EXPECT_EQ(b[0].mac, "02:51:00:00:00:02");
}

// Target scans on loopback: the probe bytes go unicast to each address; an address that
// answers the first probe gets no second one, a silent one gets a second once half the
// time has gone.
TEST(DiscoverTargetsSync, ProbesEachAddressAndAsksTheSilentOnesAgain) {
  ProbeResponder answers_first([](int) {
    return std::vector<Bytes>{announce_frame(announcement("\x02\x53\x00\x00\x00\x01"s, "", "a"))};
  });
  DiscoveryScanStats stats;
  auto found = discover_targets_sync({"127.0.0.1"}, 0.8, answers_first.port(),
                                     MAX_TARGET_PROBE_RATE, &stats);
  ASSERT_THAT(found, SizeIs(1));
  EXPECT_EQ(found[0].hostname, "a");
  EXPECT_EQ(answers_first.settled_probe_count(), 1u);
  EXPECT_EQ(stats.sweeps, 1u);
  EXPECT_EQ(answers_first.probes()[0].data, build_discovery_probe());

  // Answers the second probe only, as a unit whose first answer was lost would be heard.
  ProbeResponder answers_second([](int index) {
    if (index == 0) return std::vector<Bytes>{};
    return std::vector<Bytes>{announce_frame(announcement("\x02\x53\x00\x00\x00\x02"s, "", "b"))};
  });
  found = discover_targets_sync({"127.0.0.1"}, 1.2, answers_second.port(), MAX_TARGET_PROBE_RATE,
                                &stats);
  ASSERT_THAT(found, SizeIs(1));
  EXPECT_EQ(found[0].hostname, "b");
  EXPECT_EQ(answers_second.settled_probe_count(), 2u);
  EXPECT_EQ(stats.sweeps, 2u);
}

TEST(DiscoverTargetsSync, RefusesWhatCouldNeverEndOrBeSent) {
  const std::vector<std::string> one{"127.0.0.1"};
  EXPECT_THROW(discover_targets_sync(one, std::nan(""), 9), std::invalid_argument);
  EXPECT_THROW(discover_targets_sync(one, 1.0, 70000), std::invalid_argument);
  EXPECT_THROW(discover_targets_sync(one, 1.0, 9, 0.0), std::invalid_argument);
  const auto start = Clock::now();
  EXPECT_TRUE(discover_targets_sync({}, 5.0, 9).empty());  // nothing to probe: no wait
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
}

}  // namespace
}  // namespace qiro
