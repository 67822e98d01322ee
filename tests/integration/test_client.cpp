// The management client against a scripted loopback peer: the exact request bytes of each
// command, acknowledgement handling, response matching and ageing, the unit closing during
// a wait, log delivery, damaged streams and the connection's lifetime.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/process_counts.hpp"
#include "integration/support/stalled_listener.hpp"
#include "integration/test_client_peer.hpp"
#include "qiro/client.hpp"

namespace {

using namespace std::chrono_literals;
using qiro::BridgeClient;
using qiro::Bytes;
using qiro::test::RawPeer;
using qiro::test::serialised;
using qiro::test::status_payload;
using qiro::test::to_hex;

// Runs a blocking client call on its own thread while the test thread plays the unit. An exception
// inside the call is kept in the future and rethrown by get(). The future's destructor also waits
// for the call, so a test that leaves early through an ASSERT still ends the call before client
// and peer are destroyed, provided the future was declared after them.
template <typename F>
auto in_background(F&& f) {
  // The policy has to be explicit. A deferred task would start at get(), yet the tests first wait
  // for the request frame, so that frame would not come.
  return std::async(std::launch::async, std::forward<F>(f));
}

// Turns the outcome of a call into one string, so a table can list success and failure in the same
// column. Exceptions not derived from std::exception pass through.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// The address goes in as raw bytes with no length check, so callers can also report an empty or a
// two-byte address.
Bytes status_with_peer(const Bytes& peer_ip) {
  qiro::StatusResponse st;
  st.set_peer_ip(peer_ip);
  st.set_proto_version(qiro::PROTOCOL_VERSION);
  return serialised(st);
}

// ---- Request bytes --------------------------------------------------------------------

TEST(ClientWire, RequestFramesOfTheCommands) {
  // request_hex is the whole frame including start byte and checksum; reply_type is what the
  // scripted peer sends back so that the call can finish.
  struct Case {
    const char* name;
    std::function<void(BridgeClient&)> call;
    std::string request_hex;
    unsigned reply_type;
  };
  // Frames written out in hex pin the framing too: start byte 55, type, two length bytes with the
  // high one first, payload, then the XOR of everything before it. For network_steer that is
  // 55^95^00^02^08^01 = CB. Rows using build_mgmt_frame check type and payload but take the
  // framing from that helper. Power -5 travels zigzag encoded as 9. Payloads holding zero bytes
  // give their length, since a plain literal would end at the first zero. A full 32-bit mask takes
  // five varint bytes, FF FF FF FF 0F.
  const Case cases[] = {
      {"get_status", [](BridgeClient& c) { EXPECT_TRUE(c.get_status()); }, "55 96 00 00 C3",
       qiro::PKT_TYPE_STATUS_RESP},
      {"get_telemetry", [](BridgeClient& c) { EXPECT_TRUE(c.get_telemetry()); }, "55 9C 00 00 C9",
       qiro::PKT_TYPE_TELEMETRY_RESP},
      {"get_telemetry resetting watermarks",
       [](BridgeClient& c) { EXPECT_TRUE(c.get_telemetry(true)); },
       to_hex(qiro::build_mgmt_frame(qiro::PKT_TYPE_TELEMETRY_REQ, "\x08\x01")),
       qiro::PKT_TYPE_TELEMETRY_RESP},
      {"get_config", [](BridgeClient& c) { EXPECT_TRUE(c.get_config()); },
       to_hex(qiro::build_mgmt_frame(qiro::PKT_TYPE_GET_CONFIG)), qiro::PKT_TYPE_CONFIG_RESP},
      {"network_steer", [](BridgeClient& c) { EXPECT_TRUE(c.network_steer()); },
       "55 95 00 02 08 01 CB", qiro::PKT_TYPE_STATUS_RESP},
      {"set_tx_power -5", [](BridgeClient& c) { EXPECT_TRUE(c.set_tx_power(-5)); },
       "55 94 00 02 08 09 C2", qiro::PKT_TYPE_STATUS_RESP},
      {"network_leave", [](BridgeClient& c) { EXPECT_TRUE(c.network_leave()); },
       to_hex(qiro::build_mgmt_frame(qiro::PKT_TYPE_NETWORK_LEAVE, "\x08\x02")),
       qiro::PKT_TYPE_STATUS_RESP},
      {"reset_target", [](BridgeClient& c) { EXPECT_TRUE(c.reset_target()); },
       to_hex(qiro::build_mgmt_frame(qiro::PKT_TYPE_RESET_TARGET, "\x08\x04")),
       qiro::PKT_TYPE_STATUS_RESP},
      {"reset_nvram", [](BridgeClient& c) { EXPECT_TRUE(c.reset_nvram()); },
       to_hex(qiro::build_mgmt_frame(qiro::PKT_TYPE_RESET_NVRAM, "\x08\x03")),
       qiro::PKT_TYPE_STATUS_RESP},
      {"restart", [](BridgeClient& c) { EXPECT_TRUE(c.restart()); },
       to_hex(qiro::build_mgmt_frame(qiro::PKT_TYPE_REBOOT, "\x08\x05")),
       qiro::PKT_TYPE_STATUS_RESP},
      {"set_role router", [](BridgeClient& c) { EXPECT_TRUE(c.set_role(qiro::ROLE_ROUTER)); },
       to_hex(qiro::build_mgmt_frame(qiro::PKT_TYPE_SET_ROLE, "\x08\x01")),
       qiro::PKT_TYPE_STATUS_RESP},
      {"set_hostname", [](BridgeClient& c) { EXPECT_TRUE(c.set_hostname("ab")); },
       to_hex(qiro::build_mgmt_frame(qiro::PKT_TYPE_SET_HOSTNAME,
                                     "\x0A\x02"
                                     "ab")),
       qiro::PKT_TYPE_STATUS_RESP},
      // Field 1 mode, field 2 the address 10.0.0.1 (from "10.1"), field 3 port 6601 (0xC9 0x33).
      {"configure_target with a short address form",
       [](BridgeClient& c) { EXPECT_TRUE(c.configure_target(qiro::MODE_CLIENT, "10.1")); },
       to_hex(qiro::build_mgmt_frame(qiro::PKT_TYPE_CONFIG_TARGET,
                                     Bytes("\x08\x01\x12\x04\x0A\x00\x00\x01\x18\xC9\x33", 11))),
       qiro::PKT_TYPE_STATUS_RESP},
      {"configure_target without an address sends four zero bytes",
       [](BridgeClient& c) { EXPECT_TRUE(c.configure_target(qiro::MODE_SERVER)); },
       to_hex(qiro::build_mgmt_frame(qiro::PKT_TYPE_CONFIG_TARGET,
                                     Bytes("\x12\x04\x00\x00\x00\x00\x18\xC9\x33", 9))),
       qiro::PKT_TYPE_STATUS_RESP},
      {"set_config with auto_discover sends only the reset-target request",
       [](BridgeClient& c) {
         // The mode, address, port and power given here must leave no trace in the traffic. An
         // additional frame would be read by the next row as its request and fail there.
         EXPECT_TRUE(c.set_config(qiro::MODE_SERVER, "192.168.1.2", 7000, 5, true));
       },
       to_hex(qiro::build_mgmt_frame(qiro::PKT_TYPE_RESET_TARGET, "\x08\x04")),
       qiro::PKT_TYPE_STATUS_RESP},
      // DHCP without addresses: ipv4 holds four zero addresses; the empty hostname is left out.
      {"set_network_config in DHCP mode",
       [](BridgeClient& c) { EXPECT_TRUE(c.set_network_config(qiro::IP_MODE_DHCP)); },
       to_hex(qiro::build_mgmt_frame(
           qiro::PKT_TYPE_SET_NET_CONFIG,
           Bytes("\x12\x18\x0A\x04\0\0\0\0\x12\x04\0\0\0\0\x1A\x04\0\0\0\0\x22\x04\0\0\0\0", 26))),
       qiro::PKT_TYPE_STATUS_RESP},
      {"set_network_config static with flags and hostname",
       [](BridgeClient& c) {
         // Four addresses of six bytes each (tag, length, four bytes) make the inner length 0x18 =
         // 24. The omitted third address is still sent as zeros. Of the flags true, false, true
         // only fields 3 and 5 appear, because a false value is left off the wire. With mode,
         // inner header and hostname the total is 2+2+24+2+2+3 = 35 bytes.
         EXPECT_TRUE(c.set_network_config(qiro::IP_MODE_STATIC, "192.168.1.50", "255.255.255.0",
                                          std::nullopt, "1.1.1.1", true, false, true, "h"));
       },
       to_hex(qiro::build_mgmt_frame(
           qiro::PKT_TYPE_SET_NET_CONFIG,
           Bytes("\x08\x01\x12\x18\x0A\x04\xC0\xA8\x01\x32\x12\x04\xFF\xFF\xFF\x00\x1A\x04\0\0\0\0"
                 "\x22\x04\x01\x01\x01\x01\x18\x01\x28\x01\x32\x01h",
                 35))),
       qiro::PKT_TYPE_STATUS_RESP},
      {"scan_beacons", [](BridgeClient& c) { EXPECT_TRUE(c.scan_beacons().empty()); },
       to_hex(qiro::build_mgmt_frame(qiro::PKT_TYPE_RF_SCAN_REQ, "\x10\x03\x18\x08")),
       qiro::PKT_TYPE_RF_SCAN_RESP},
      {"diagnose_gpio", [](BridgeClient& c) { c.diagnose_gpio(); },
       to_hex(qiro::build_mgmt_frame(qiro::PKT_TYPE_GPIO_DIAG_REQ,
                                     "\x08\x01\x18\xFF\xFF\xFF\xFF\x0F")),
       qiro::PKT_TYPE_GPIO_DIAG_RESP},
  };
  // One peer and one client serve the whole table, so a row also depends on the earlier rows
  // having left the stream in step.
  RawPeer peer;
  BridgeClient client("127.0.0.1", peer.port(), 2.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = in_background([&] { c.call(client); });
    // The constructor does not connect; the first command does. Accepting again on later rows
    // would wait for a connection that is not coming.
    if (peer.accepted() == 0) {
      ASSERT_TRUE(peer.accept());
    }
    EXPECT_EQ(peer.next_frame_hex(), c.request_hex);
    // An empty payload is a valid protobuf message with every field at its default, which suffices
    // for the replies that are not status frames. The scan row relies on it to get an empty beacon
    // list.
    peer.send_frame(c.reply_type,
                    c.reply_type == qiro::PKT_TYPE_STATUS_RESP ? status_payload() : Bytes());
    // Waiting here keeps the rows from overlapping, and rethrows whatever the command threw.
    done.get();
  }
  EXPECT_EQ(peer.accepted(), 1) << "one connection served every command";
}

TEST(ClientWire, PingAsksForNothing) {
  RawPeer peer;
  BridgeClient client("127.0.0.1", peer.port(), 2.0);
  // This runs on the test thread before the peer accepts. It works because the system completes
  // the handshake from the listen queue and ping returns without waiting for a reply; a ping that
  // wanted an answer would use up its timeout here.
  EXPECT_TRUE(client.ping());
  ASSERT_TRUE(peer.accept());
  EXPECT_EQ(peer.next_frame_hex(), "55 92 00 00 C7");
}

// ---- Acknowledgements -----------------------------------------------------------------

TEST(ClientAcknowledgement, StatusCodeTestedOnlyWhereRequired) {
  // Each row gets the same failing status, so the error column alone shows whether a command looks
  // at the code or is content that a reply came.
  struct Case {
    const char* name;
    std::function<void(BridgeClient&)> call;
    std::string error;  // "no error" when the command accepts the reply
  };
  const Case cases[] = {
      {"configure_target ignores the code",
       [](BridgeClient& c) { EXPECT_TRUE(c.configure_target(qiro::MODE_CLIENT, "10.0.0.9")); },
       "no error"},
      {"set_role ignores the code", [](BridgeClient& c) { c.set_role(qiro::ROLE_COORDINATOR); },
       "no error"},
      {"set_network_config rejects",
       [](BridgeClient& c) { c.set_network_config(qiro::IP_MODE_DHCP); },
       "Network configuration rejected (status 3)"},
      {"set_hostname rejects", [](BridgeClient& c) { c.set_hostname("unit"); },
       "Set hostname rejected (status 3)"},
      {"restart rejects", [](BridgeClient& c) { c.restart(); }, "Restart rejected (status 3)"},
  };
  RawPeer peer;
  BridgeClient client("127.0.0.1", peer.port(), 2.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // error_of sits inside the background call, so the future carries the text and get() does not
    // throw.
    auto done = in_background([&] { return error_of([&] { c.call(client); }); });
    if (peer.accepted() == 0) {
      ASSERT_TRUE(peer.accept());
    }
    ASSERT_TRUE(peer.next_frame());
    // STATUS_ERR_APPLY has the value 3, which is the number the rejection texts show.
    peer.send_frame(qiro::PKT_TYPE_STATUS_RESP, status_payload(qiro::STATUS_ERR_APPLY));
    EXPECT_EQ(done.get(), c.error);
  }
}

TEST(ClientAcknowledgement, UndecodableAcknowledgementIsADecodeError) {
  RawPeer peer;
  BridgeClient client("127.0.0.1", peer.port(), 2.0);
  auto done = in_background([&] { client.set_hostname("x"); });
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(peer.next_frame());
  // The frame itself is well formed, so it reaches the waiting command. Its payload is a varint
  // whose bytes all announce another byte, so it ends too early and parsing fails.
  peer.send_frame(qiro::PKT_TYPE_STATUS_RESP, "\xFF\xFF\xFF");
  // The exception crosses from the background thread through the future. A bad payload is thus
  // told apart from a missing acknowledgement, which has its own text.
  EXPECT_THROW(done.get(), qiro::DecodeError);
}

// The unit closes the stream instead of answering: every wait ends at once with the
// command's own no-answer outcome, and the next command reconnects.
TEST(ClientAcknowledgement, NoAnswerTexts) {
  struct Case {
    const char* name;
    std::function<void(BridgeClient&)> call;
    std::string error;
  };
  // Commands that must be acknowledged throw a text of their own, while get_status reports the
  // missing answer as an empty result. steer_peer fails at its first step, the status query, so no
  // action frame is involved.
  const Case cases[] = {
      {"configure_target", [](BridgeClient& c) { c.configure_target(qiro::MODE_CLIENT); },
       "Device did not acknowledge config command"},
      {"set_role", [](BridgeClient& c) { c.set_role(1); },
       "Device did not acknowledge set_role command"},
      {"set_tx_power", [](BridgeClient& c) { c.set_tx_power(0); },
       "Device did not acknowledge set_tx_power command"},
      {"set_network_config", [](BridgeClient& c) { c.set_network_config(0); },
       "Device did not acknowledge set_network_config command"},
      {"set_hostname", [](BridgeClient& c) { c.set_hostname("a"); },
       "Device did not acknowledge set_hostname command"},
      {"network_steer", [](BridgeClient& c) { c.network_steer(); },
       "Device did not acknowledge steer command"},
      {"network_leave", [](BridgeClient& c) { c.network_leave(); },
       "Device did not acknowledge leave command"},
      {"reset_target", [](BridgeClient& c) { c.reset_target(); },
       "Device did not acknowledge reset_target command"},
      {"reset_nvram", [](BridgeClient& c) { c.reset_nvram(); },
       "Device did not acknowledge reset_nvram command"},
      {"restart", [](BridgeClient& c) { c.restart(); },
       "Device did not acknowledge restart command"},
      {"scan_beacons", [](BridgeClient& c) { c.scan_beacons(); },
       "Device did not respond to RF scan request"},
      {"diagnose_gpio", [](BridgeClient& c) { c.diagnose_gpio(); },
       "Device did not respond to GPIO diagnostic request"},
      {"steer_peer without a status", [](BridgeClient& c) { c.steer_peer(); },
       "Device did not report its status; Steer not sent"},
      {"get_status gives nothing",
       [](BridgeClient& c) {
         // Throwing turns an unexpected status into a text that differs from "no error", so this
         // row fits the same comparison.
         if (c.get_status()) throw std::runtime_error("a status");
       },
       "no error"},
  };
  RawPeer peer;
  // A long client timeout: only the stream's end can make these return quickly.
  BridgeClient client("127.0.0.1", peer.port(), 30.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto done = in_background([&] { return error_of([&] { c.call(client); }); });
    // Unlike the tables above, each row accepts anew, because the previous row ended with the
    // connection dropped.
    ASSERT_TRUE(peer.accept());
    // Reading the request first makes sure the command is past sending and in its wait when the
    // stream ends.
    ASSERT_TRUE(peer.next_frame());
    peer.drop();
    EXPECT_EQ(done.get(), c.error);
    // The bound lies well below the 30 s timeout, so a command that sat out its deadline fails
    // here even though its text would be right.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "waited for the deadline";
  }
  // One connection per row: no command retried behind the caller's back, and none went out on a
  // dead stream.
  EXPECT_EQ(peer.accepted(), static_cast<int>(std::size(cases)));
}

TEST(ClientQuery, SilentUnitGivesNothingAfterTheClientTimeout) {
  RawPeer peer;
  // The peer does not accept or answer here. The connection completes in the listen queue, so both
  // queries are sent and each runs out its 0.3 s.
  BridgeClient client("127.0.0.1", peer.port(), 0.3);
  EXPECT_EQ(client.get_status(), std::nullopt);
  EXPECT_EQ(client.get_config(), std::nullopt);
  EXPECT_TRUE(client.is_connected()) << "a missing answer leaves the connection up";
}

// ---- Tunnel peer ----------------------------------------------------------------------

TEST(ClientTunnelPeer, SteerAndFactoryResetOfThePeer) {
  RawPeer peer;
  BridgeClient client("127.0.0.1", peer.port(), 2.0);
  const Bytes peer_ip("\xC0\xA8\x01\x14", 4);

  // Steering the peer takes two exchanges: a status query that yields the peer's address, then the
  // ordinary steer request with that address added. The peer therefore has to answer twice before
  // get() returns.
  auto steer = in_background([&] { return client.steer_peer(); });
  ASSERT_TRUE(peer.accept());
  EXPECT_EQ(peer.next_frame_hex(), "55 96 00 00 C3");
  peer.send_frame(qiro::PKT_TYPE_STATUS_RESP, status_with_peer(peer_ip));
  // The payload is 8 bytes: the action 08 01, as in a plain network_steer, then field 3 with
  // length 4 and the address exactly as the status reported it.
  EXPECT_EQ(peer.next_frame_hex(), "55 95 00 08 08 01 1A 04 C0 A8 01 14 A2");
  peer.send_frame(qiro::PKT_TYPE_STATUS_RESP, status_payload());
  EXPECT_EQ(steer.get(), "192.168.1.20");

  auto reset = in_background([&] { return error_of([&] { client.reset_peer_nvram(); }); });
  // No accept here: the second command uses the connection the first one opened. This frame is the
  // status query; the reset follows it.
  ASSERT_TRUE(peer.next_frame());
  peer.send_frame(qiro::PKT_TYPE_STATUS_RESP, status_with_peer(peer_ip));
  auto action = peer.next_frame();
  ASSERT_TRUE(action);
  EXPECT_EQ(action->type, qiro::PKT_TYPE_RESET_NVRAM);
  EXPECT_EQ(to_hex(action->payload), "08 03 1A 04 C0 A8 01 14");
  // STATUS_ERR_FLASH has the value 2. The rejection text must name both the peer's address and
  // this code.
  peer.send_frame(qiro::PKT_TYPE_STATUS_RESP, status_payload(qiro::STATUS_ERR_FLASH));
  EXPECT_EQ(reset.get(), "Factory reset for tunnel peer 192.168.1.20 rejected (status 2)");
}

TEST(ClientTunnelPeer, NoPeerAddressSendsNoAction) {
  RawPeer peer;
  BridgeClient client("127.0.0.1", peer.port(), 2.0);
  // Three ways of having no usable address: the field empty, four zero bytes, and a length other
  // than four. All must end in the same refusal.
  for (const Bytes& reported : {Bytes(), Bytes(4, '\0'), Bytes("\x01\x02", 2)}) {
    auto steer = in_background([&] { return error_of([&] { client.steer_peer(); }); });
    if (peer.accepted() == 0) {
      ASSERT_TRUE(peer.accept());
    }
    ASSERT_TRUE(peer.next_frame());
    peer.send_frame(qiro::PKT_TYPE_STATUS_RESP, status_with_peer(reported));
    EXPECT_EQ(steer.get(),
              "No tunnel peer is connected, or the firmware is older than protocol 0.9.4; Steer "
              "not sent");
    // steer_peer has already returned, so an action frame would be on its way by now and a short
    // wait is enough to catch it. The check also keeps the next round's first frame a status
    // query.
    EXPECT_FALSE(peer.next_frame(0.2)) << "an action was sent";
  }
}

TEST(ClientDiagnostics, RepliesAreParsed) {
  RawPeer peer;
  BridgeClient client("127.0.0.1", peer.port(), 2.0);
  // The four scan values all differ, so two arguments swapped on their way into the request would
  // show up below.
  auto scan = in_background([&] { return client.scan_beacons(0x800, 4, 2, 0x1A62, 1.0); });
  ASSERT_TRUE(peer.accept());
  auto req = peer.next_frame();
  ASSERT_TRUE(req);
  // The request is decoded instead of compared as hex, which ties each argument to its named
  // field.
  qiro::RfScanRequest sent;
  ASSERT_TRUE(sent.ParseFromString(req->payload));
  EXPECT_EQ(sent.channel_mask(), 0x800u);
  EXPECT_EQ(sent.duration_exponent(), 4u);
  EXPECT_EQ(sent.max_beacons(), 2u);
  EXPECT_EQ(sent.expected_pan_id(), 0x1A62u);
  qiro::RfScanResponse resp;
  resp.set_status(qiro::STATUS_ERR_APPLY);  // not looked at
  resp.add_beacons()->set_pan_id(0x1111);
  resp.add_beacons()->set_pan_id(0x2222);
  peer.send_frame(qiro::PKT_TYPE_RF_SCAN_RESP, serialised(resp));
  auto beacons = scan.get();
  // Both beacons come back, in the order they were added, although the reply carries an error
  // status.
  ASSERT_EQ(beacons.size(), 2u);
  EXPECT_EQ(beacons[0].pan_id(), 0x1111u);
  EXPECT_EQ(beacons[1].pan_id(), 0x2222u);

  auto gpio = in_background([&] { return client.diagnose_gpio(false, true, 0x5); });
  req = peer.next_frame();
  ASSERT_TRUE(req);
  // The first flag is false and so missing from the wire; the second gives 10 01 and the mask 5
  // gives 18 05.
  EXPECT_EQ(to_hex(req->payload), "10 01 18 05");
  qiro::GpioDiagResponse g;
  g.set_button_pressed(true);
  g.set_button_press_count(7);
  g.set_led_mask(5);
  peer.send_frame(qiro::PKT_TYPE_GPIO_DIAG_RESP, serialised(g));
  auto got = gpio.get();
  EXPECT_TRUE(got.button_pressed());
  EXPECT_EQ(got.button_press_count(), 7u);
  EXPECT_EQ(got.led_mask(), 5u);
}

// ---- Response matching and ageing -----------------------------------------------------

Bytes status_with_channel(unsigned channel) {
  // The channel serves as a label: replies of the same type differ by it, so a test can tell which
  // one reached the caller.
  qiro::StatusResponse st;
  st.set_channel(channel);
  return serialised(st);
}

// Sends a request for a 0x45 reply (a type the tests use for nothing else) and lets the peer
// answer it: once that is returned, the reader has handled every frame the peer sent before.
void sync_with(RawPeer& peer, BridgeClient& client) {
  // The stream keeps its order, so the answer to this request is handled after everything sent
  // earlier. The peer must have read all previous requests first, or next_frame takes an old one
  // and the reply may go out before its request. A failed ASSERT leaves only this helper; the
  // calling test goes on.
  auto sync = in_background([&] { return client.send_cmd(0x01, "", 0x45u, 5.0); });
  ASSERT_TRUE(peer.next_frame());
  peer.send_frame(0x45, "sync");
  ASSERT_EQ(sync.get(), Bytes("sync"));
}

TEST(ClientMatching, EachReplyAnswersOnlyItsOwnRequest) {
  // Before the next request the unit sends a late reply (to a request that gave up) or an
  // unasked one, and the late one either comes before the next request or after it. The next
  // request gets its own answer (channel 16) in every case, never the other (channel 15).
  struct Case {
    const char* name;
    bool earlier_request_gave_up;
    bool other_reply_after_the_request;
  };
  const Case cases[] = {
      {"late reply, before the next request", true, false},
      {"late reply, after the next request was sent", true, true},
      {"unasked reply, before the request", false, false},
  };
  // Each row gets its own peer and client, so no owed or pending reply carries over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    BridgeClient client("127.0.0.1", peer.port(), 2.0);
    // Connecting up front lets the peer send before there is any request, which the unasked row
    // needs.
    client.connect();
    ASSERT_TRUE(peer.accept());
    if (c.earlier_request_gave_up) {
      // A zero wait sends and scans once: its reply cannot be there yet.
      EXPECT_EQ(client.send_cmd(qiro::PKT_TYPE_STATUS_REQ, "", qiro::PKT_TYPE_STATUS_RESP, 0.0),
                std::nullopt);
      // The abandoned request is still on the wire. It has to be read here, or the next next_frame
      // would return it in place of the new request.
      ASSERT_TRUE(peer.next_frame());
    }
    if (!c.other_reply_after_the_request) {
      peer.send_frame(qiro::PKT_TYPE_STATUS_RESP, status_with_channel(15));
      // Makes certain that the reply with channel 15 was handled before the next request goes out.
      // Without it the two would race and the row could test the other order.
      sync_with(peer, client);
    }
    auto next = in_background([&] { return client.get_status(); });
    ASSERT_TRUE(peer.next_frame());
    if (c.other_reply_after_the_request) {
      peer.send_frame(qiro::PKT_TYPE_STATUS_RESP, status_with_channel(15));
    }
    // When 15 is also sent after the request, it is first in the stream and settles the reply owed
    // to the abandoned request; 16 is then left for the waiting one.
    peer.send_frame(qiro::PKT_TYPE_STATUS_RESP, status_with_channel(16));
    auto status = next.get();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->channel, 16u);
  }
}

TEST(ClientMatching, RequestsOfOneTypeAreAnsweredInTheirOrder) {
  RawPeer peer;
  BridgeClient client("127.0.0.1", peer.port(), 5.0);
  client.connect();
  ASSERT_TRUE(peer.accept());
  // Both requests are on the wire before either reply comes.
  auto first = in_background([&] { return client.send_cmd(0x42, "1", 0x43u); });
  // Seeing the first request at the peer before the second is started fixes their order on the
  // wire. Two threads started together could send in either order.
  ASSERT_EQ(peer.next_frame_hex(), to_hex(qiro::build_mgmt_frame(0x42, "1")));
  // This send must go through while the first caller is still waiting for its reply.
  auto second = in_background([&] { return client.send_cmd(0x42, "2", 0x43u); });
  ASSERT_EQ(peer.next_frame_hex(), to_hex(qiro::build_mgmt_frame(0x42, "2")));
  // A type that PacketType does not name is matched like any other.
  peer.send_frame(0x43, "for 1");
  peer.send_frame(0x43, "for 2");
  EXPECT_EQ(first.get(), Bytes("for 1"));
  EXPECT_EQ(second.get(), Bytes("for 2"));
}

TEST(ClientMatching, RepliesOwedToRequestsThatGaveUpAreBoundedInNumberAndAge) {
  // The client's clock is a variable the test moves, so ages are exact and no real seconds pass.
  // It is atomic because the client may read it from other threads.
  std::atomic<double> now{1000.0};
  RawPeer peer;
  BridgeClient client("127.0.0.1", peer.port(), 5.0, {}, [&] { return now.load(); });
  client.connect();
  ASSERT_TRUE(peer.accept());
  // `gave_up` requests give up at the clock's `now`, the clock moves on by `later`, one more
  // request waits, and the peer answers them all in order. Returns what the last one got.
  const auto late_replies_then_own = [&](int gave_up, double later) {
    // A zero wait sends the request and returns at once, so each round leaves one more reply owed.
    // The peer reads each frame to keep its own place in the stream.
    for (int i = 0; i < gave_up; ++i) {
      EXPECT_EQ(client.send_cmd(0x42, "", 0x43u, 0.0), std::nullopt);
      EXPECT_TRUE(peer.next_frame());
    }
    // The move comes after the requests gave up and before the new one is sent, so it ages only
    // the owed replies.
    now = now + later;
    auto waiting = in_background([&] { return client.send_cmd(0x42, "", 0x43u); });
    EXPECT_TRUE(peer.next_frame());
    // Replies go out in request order, as a unit that is merely slow would send them. The labels
    // count from 0, so with 65 abandoned requests the last late reply is "late 64".
    for (int i = 0; i < gave_up; ++i) peer.send_frame(0x43, "late " + std::to_string(i));
    peer.send_frame(0x43, "own");
    return waiting.get().value_or("nothing");
  };

  // 64 late replies settle 64 owed ones, and the 65th frame is the waiting request's own.
  EXPECT_EQ(late_replies_then_own(64, 0.0), "own");
  // Only the newest 64 are owed a reply: the oldest is forgotten, so the last late reply
  // answers the waiting request (and its own one, left over, is dropped).
  EXPECT_EQ(late_replies_then_own(65, 0.0), "late 64");
  // The leftover "own" of the previous round must be handled before the next round begins.
  // Otherwise it could settle a reply owed to that round's abandoned request.
  sync_with(peer, client);
  // A reply is owed as long as a received frame stays pending: 10.0 s, not longer.
  EXPECT_EQ(late_replies_then_own(1, 10.0), "own");
  // One millisecond more and the owed reply is forgotten, so the late frame goes to the waiting
  // request instead.
  EXPECT_EQ(late_replies_then_own(1, 10.001), "late 0");
}

// ---- The unit closing -----------------------------------------------------------------

TEST(ClientReconnect, UnitClosingEndsTheWaitAndDropsOldPending) {
  RawPeer peer;
  // The 30 s timeout makes a wait that misses the close stand out against the 10 s bound below.
  BridgeClient client("127.0.0.1", peer.port(), 30.0);
  const auto start = std::chrono::steady_clock::now();
  auto waiting = in_background([&] { return client.get_status(); });
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(peer.next_frame());
  peer.send_frame(qiro::PKT_TYPE_CONFIG_RESP);  // a frame nobody has asked for yet
  peer.drop();
  EXPECT_EQ(waiting.get(), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  auto next = in_background([&] {
    // The peer does not answer this request, so any result could come only from the config frame
    // received before the drop. The call's own 0.5 s wait keeps the silence short, despite the
    // client's 30 s.
    return client.send_cmd(qiro::PKT_TYPE_GET_CONFIG, "", qiro::PKT_TYPE_CONFIG_RESP, 0.5);
  });
  ASSERT_TRUE(peer.accept()) << "the next command reconnects";
  EXPECT_EQ(peer.next_frame_hex(), to_hex(qiro::build_mgmt_frame(qiro::PKT_TYPE_GET_CONFIG)));
  EXPECT_EQ(next.get(), std::nullopt) << "a frame of the old connection answered";
  EXPECT_EQ(peer.accepted(), 2);
}

TEST(ClientReconnect, AnswerThatArrivedBeforeTheCloseIsReturned) {
  RawPeer peer;
  BridgeClient client("127.0.0.1", peer.port(), 30.0);
  auto waiting = in_background([&] { return client.get_status(); });
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(peer.next_frame());
  // The reply and the end of the stream follow each other directly, so the client may see both
  // almost at once. The answer must win over the close.
  peer.send(qiro::build_mgmt_frame(qiro::PKT_TYPE_STATUS_RESP, status_with_channel(20)));
  peer.drop();
  auto status = waiting.get();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->channel, 20u);
}

TEST(ClientReconnect, ExplicitCloseThenCommandOpensANewConnection) {
  RawPeer peer;
  BridgeClient client("127.0.0.1", peer.port(), 2.0);
  client.close();  // on a new client: nothing happens
  client.connect();
  ASSERT_TRUE(peer.accept());
  client.close();
  client.close();
  // The second close found nothing open and must be harmless, leaving the same closed state.
  EXPECT_FALSE(client.has_socket());
  EXPECT_TRUE(peer.wait_closed());
  // ping opens the new connection by itself. An explicit close does not bar the client from
  // further use.
  EXPECT_TRUE(client.ping());
  ASSERT_TRUE(peer.accept());
  EXPECT_EQ(peer.next_frame_hex(), "55 92 00 00 C7");
  EXPECT_TRUE(client.is_connected());
}

TEST(ClientReconnect, ConnectFailureLeavesTheClientClosed) {
  int port;
  {
    // A peer that is created and destroyed yields a port number on which nobody listens any more,
    // so the connect is refused.
    RawPeer gone;
    port = gone.port();
  }
  BridgeClient client("127.0.0.1", port, 1.0);
  EXPECT_THROW(client.connect(), std::system_error);
  EXPECT_FALSE(client.has_socket());
  // A query normally reports a missing answer as an empty result. Failing to connect is different
  // and must throw, so callers can tell a silent unit from an unreachable one.
  EXPECT_THROW(client.get_status(), std::system_error) << "the reconnect's error reaches callers";
}

TEST(ClientConnect, TimeoutThatIsNotAPositiveFiniteNumberIsRefusedBeforeConnecting) {
  // A connect to this listener does not complete by itself. If the timeout were checked only after
  // connecting had begun, the call would hang instead of failing at once.
  qiro::test::StalledListener nowhere;
  // NaN needs its own place in the list: each ordered comparison with it is false, so a test for
  // "zero or less" alone would let it through.
  for (double timeout : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(timeout);
    // Construction accepts the bad value without complaint; the refusal comes from connect().
    BridgeClient client(nowhere.host(), nowhere.port(), timeout);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] { client.connect(); }),
              "timeout must be a positive, finite number of seconds");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(client.has_socket());
  }
}

// 9.3e9 s lies beyond what the steady clock's nanoseconds can add to now: the connect and
// the wait for the reply must both take it as "very long", not as a limit already past.
TEST(ClientConnect, HugeTimeoutWaitsInsteadOfOverflowing) {
  {
    SCOPED_TRACE("a connect that does not complete at once");
    qiro::test::StalledListener slow;
    // 9.3e9 s is 9.3e18 ns, while a signed 64-bit count ends near 9.22e18, so a plain conversion
    // would already overflow.
    BridgeClient client(slow.host(), slow.port(), 9.3e9);
    auto connected = in_background([&] { return error_of([&] { client.connect(); }); });
    // Still being busy after 500 ms shows that the deadline was not taken as past. The get() in
    // the message is evaluated only if the assertion fails, and then gives the error text.
    ASSERT_EQ(connected.wait_for(500ms), std::future_status::timeout) << connected.get();
    slow.release();
    EXPECT_EQ(connected.get(), "no error");
    EXPECT_TRUE(client.has_socket());
  }
  RawPeer peer;
  BridgeClient client("127.0.0.1", peer.port(), 9.3e9);
  auto status = in_background([&] { return client.get_status(); });
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(peer.next_frame());
  // The pause gives a wrongly computed deadline time to expire. Without it the reply might arrive
  // before the client had looked at its limit.
  std::this_thread::sleep_for(100ms);
  peer.send_frame(qiro::PKT_TYPE_STATUS_RESP, status_payload());
  EXPECT_TRUE(status.get().has_value());
}

TEST(ClientScope, ConnectsAndClosesOnEveryWayOut) {
  RawPeer peer;
  BridgeClient client("127.0.0.1", peer.port(), 2.0);
  {
    // enter() connects and returns an object whose destruction closes the client, so the end of
    // the block is what closes it.
    auto scope = client.enter();
    ASSERT_TRUE(peer.accept());
    scope->ping();
    EXPECT_EQ(peer.next_frame_hex(), "55 92 00 00 C7");
  }
  EXPECT_FALSE(client.has_socket());
  EXPECT_TRUE(peer.wait_closed());

  // The exception leaves the block before any normal end is reached, so the scope's destructor
  // alone has to close the connection.
  EXPECT_THROW(
      {
        auto scope = client.enter();
        throw std::runtime_error("inside");
      },
      std::runtime_error);
  // The client has already closed this connection, but it still waits in the listen queue. It has
  // to be accepted before the peer can observe the close.
  ASSERT_TRUE(peer.accept());
  EXPECT_FALSE(client.has_socket());
  EXPECT_TRUE(peer.wait_closed());
}

// ---- Log lines ------------------------------------------------------------------------

class LogSink {
 public:
  // May run on the client's reader thread or on the thread that installs the callback, hence the
  // lock. The mutex makes the sink impossible to copy, which is why tests install it through
  // std::ref.
  void operator()(const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
    cond_.notify_all();
  }
  // Waits until at least n lines are in, for 5 s at the longest, and returns false if they do not
  // come. The condition is checked before sleeping, so lines that arrived earlier count.
  bool wait_count(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cond_.wait_for(lock, 5s, [&] { return lines_.size() >= n; });
  }
  // Hands out a copy, so the caller can inspect it while the reader goes on adding lines.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;  // guards lines_
  std::condition_variable cond_;
  std::vector<std::string> lines_;
};

TEST(ClientLogs, BufferedUntilACallbackIsInstalledThenDeliveredInOrder) {
  RawPeer peer;
  BridgeClient client("127.0.0.1", peer.port(), 2.0);
  client.connect();
  ASSERT_TRUE(peer.accept());
  peer.send_frame(qiro::PKT_TYPE_LOG_MESSAGE, "first");
  const Bytes second = qiro::build_mgmt_frame(qiro::PKT_TYPE_LOG_MESSAGE, "second \xFF line");
  // Five bytes are the four header bytes and the first payload byte, so the reader has to hold an
  // incomplete frame until the rest comes.
  peer.send(second.substr(0, 5));
  std::this_thread::sleep_for(50ms);  // the frame arrives in two receives
  peer.send(second.substr(5));
  sync_with(peer, client);  // the logs are in by then
  EXPECT_EQ(client.send_cmd(0x01, "", qiro::PKT_TYPE_LOG_MESSAGE, 0.0), std::nullopt)
      << "a log frame was filed as a response";

  LogSink sink;
  std::thread::id delivered_on;
  client.set_log_callback([&](const std::string& line) {
    // Written before the sink takes its lock. A test that then sees the line through the sink is
    // thereby sure to see this thread id as well.
    delivered_on = std::this_thread::get_id();
    sink(line);
  });
  // No wait is needed: the buffered lines are delivered before set_log_callback returns. The byte
  // FF is not valid UTF-8 and arrives as the replacement character EF BF BD.
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"first", "second \xEF\xBF\xBD line"}));
  // Buffered lines are delivered on the thread that installs the callback, whereas live ones come
  // from another thread, as checked below.
  EXPECT_EQ(delivered_on, std::this_thread::get_id());

  peer.send_frame(qiro::PKT_TYPE_LOG_MESSAGE, "third");
  ASSERT_TRUE(sink.wait_count(3));
  EXPECT_EQ(sink.lines().back(), "third");
  EXPECT_NE(delivered_on, std::this_thread::get_id()) << "live lines come from the reader";

  // Removing the callback buffers again; the lines survive a reconnect.
  client.set_log_callback({});
  peer.send_frame(qiro::PKT_TYPE_LOG_MESSAGE, "fourth");
  // Ensures the line was received while no callback was installed. Closing at once could lose it
  // in transit.
  sync_with(peer, client);
  client.close();
  client.set_log_callback(std::ref(sink));
  // Four in all: the three lines delivered earlier are not repeated, and the fourth comes from the
  // buffer although the connection is closed.
  EXPECT_EQ(sink.lines().size(), 4u);
  EXPECT_EQ(sink.lines().back(), "fourth");
}

// A flood of frame-sized lines stays small: each line is cut as it arrives, and a client
// without a callback keeps only the newest lines.
TEST(ClientLogs, LongLinesAreCutAndUnclaimedLinesAreBounded) {
  RawPeer peer;
  BridgeClient client("127.0.0.1", peer.port(), 2.0);
  client.connect();
  ASSERT_TRUE(peer.accept());
  // This long line is the oldest, so it is the first to be pushed out once the buffer is full.
  peer.send_frame(qiro::PKT_TYPE_LOG_MESSAGE, std::string(qiro::MAX_MGMT_PAYLOAD_LEN, 'L'));
  for (std::size_t n = 0; n < qiro::MAX_BUFFERED_LOG_LINES + 10; ++n) {
    peer.send_frame(qiro::PKT_TYPE_LOG_MESSAGE, "line " + std::to_string(n));
  }
  sync_with(peer, client);  // the logs are in by then

  LogSink sink;
  client.set_log_callback(std::ref(sink));
  const std::vector<std::string> kept = sink.lines();
  ASSERT_EQ(kept.size(), qiro::MAX_BUFFERED_LOG_LINES);
  EXPECT_EQ(kept.front(), "line 10");
  EXPECT_EQ(kept.back(), "line " + std::to_string(qiro::MAX_BUFFERED_LOG_LINES + 9));

  peer.send_frame(qiro::PKT_TYPE_LOG_MESSAGE, std::string(qiro::MAX_MGMT_PAYLOAD_LEN, 'L'));
  ASSERT_TRUE(sink.wait_count(qiro::MAX_BUFFERED_LOG_LINES + 1));
  // The cut keeps MAX_LOG_LINE_BYTES bytes, then adds an ellipsis (E2 80 A6) and the number of
  // bytes removed. The delivered text is thus slightly longer than the limit.
  EXPECT_EQ(sink.lines().back(),
            std::string(qiro::MAX_LOG_LINE_BYTES, 'L') + "\xE2\x80\xA6[+" +
                std::to_string(qiro::MAX_MGMT_PAYLOAD_LEN - qiro::MAX_LOG_LINE_BYTES) + " bytes]");
}

TEST(ClientLogs, CallbackMayCloseTheClientFromTheReaderThread) {
  RawPeer peer;
  BridgeClient client("127.0.0.1", peer.port(), 2.0);
  std::promise<void> closed;
  client.set_log_callback([&](const std::string&) {
    // close() runs here on the very thread it would normally wait for, so it must not wait for
    // itself. The promise is set after it returns, and a deadlock shows up as the timeout below.
    client.close();
    closed.set_value();
  });
  client.connect();
  ASSERT_TRUE(peer.accept());
  // One line only: a second delivery would set the promise twice, which throws.
  peer.send_frame(qiro::PKT_TYPE_LOG_MESSAGE, "bye");
  ASSERT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(peer.wait_closed());
  EXPECT_FALSE(client.has_socket());
}

TEST(ClientLogs, ACallbackThatBlocksDoesNotHoldUpCloseOrOtherCallers) {
  RawPeer peer;
  BridgeClient client("127.0.0.1", peer.port(), 2.0);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The callback holds its own copy of the shared future. Its wait is limited to 4 s, so a failing
  // run still comes to an end.
  client.set_log_callback([&, released](const std::string&) {
    entered.set_value();
    released.wait_for(4s);
  });
  client.connect();
  ASSERT_TRUE(peer.accept());
  peer.send_frame(qiro::PKT_TYPE_LOG_MESSAGE, "stuck");
  // From here on the reader is known to be inside the callback, which is the situation both checks
  // below need.
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);

  // Another caller installing a callback is not made to wait for the delivery either.
  auto replaced = in_background([&] { client.set_log_callback([](const std::string&) {}); });
  EXPECT_EQ(replaced.wait_for(500ms), std::future_status::ready);
  const auto start = std::chrono::steady_clock::now();
  client.close();
  // The bound is well under the callback's 4 s, so close() cannot have waited for the delivery to
  // finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  // Lets the blocked callback return early rather than run out its 4 s.
  release.set_value();
}

// ---- Damaged streams ------------------------------------------------------------------

TEST(ClientStream, GarbageStrayStartBytesAndSplitFramesAreSurvived) {
  RawPeer peer;
  BridgeClient client("127.0.0.1", peer.port(), 3.0);
  client.connect();
  ASSERT_TRUE(peer.accept());
  const Bytes status = qiro::build_mgmt_frame(qiro::PKT_TYPE_STATUS_RESP, status_with_channel(25));
  // Noise, a stray start byte whose claimed frame fails its checksum, a frame with a wrong
  // checksum, then the frame itself one byte at a time.
  Bytes noise("\x00\xFF\x13\x55\x97\x00\x01", 7);
  Bytes corrupt = status;
  // XOR with a value other than zero always changes the byte, so the checksum is wrong whatever it
  // was before.
  corrupt.back() = static_cast<char>(corrupt.back() ^ 0x5A);
  auto waiting = in_background([&] { return client.get_status(); });
  // The request has to be out before the reply is sent; a status received earlier would count as
  // unasked and not answer it.
  ASSERT_TRUE(peer.next_frame());
  // The noise ends in a header claiming one payload byte, so the reader takes the first two bytes
  // of the corrupt frame as payload and checksum. After that mismatch it must resume its search
  // without losing the good frame behind.
  peer.send(noise + corrupt);
  peer.send_slowly(status);
  auto got = waiting.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->channel, 25u);
  EXPECT_TRUE(client.is_connected());

  // Random bytes in bulk never stop the reader. Start bytes among them may claim frames of
  // up to 64 KiB; the zero bytes after them let every claim be settled, and the frame that
  // follows is found.
  std::mt19937 rng(7);
  // The fixed seed makes the junk identical on every run, so a failure can be repeated.
  Bytes junk(20000, '\0');
  for (char& ch : junk) ch = static_cast<char>(rng());
  auto after = in_background([&] { return client.send_cmd(0x01, "", 0x43u, 3.0); });
  ASSERT_TRUE(peer.next_frame());
  peer.send(junk);
  // The longest claim is 65535 payload bytes plus four header bytes and a checksum, 65540 in all.
  // 70000 zeros complete even a claim starting at the last junk byte, and being no start bytes
  // they open no new ones.
  peer.send(Bytes(70000, '\0'));
  peer.send(qiro::build_mgmt_frame(0x43, "after the noise"));
  EXPECT_EQ(after.get(), Bytes("after the noise"));
  EXPECT_TRUE(client.is_connected());
}

// ---- Lifetime -------------------------------------------------------------------------

TEST(ClientLifetime, NoSocketOrThreadOutlivesClose) {
  RawPeer peer;
  // Taken after the peer exists, so its listening socket is part of the baseline and does not
  // count as a leftover.
  const qiro::test::Footprint before = qiro::test::quiet_footprint();
  {
    BridgeClient client("127.0.0.1", peer.port(), 2.0);
    client.connect();
    ASSERT_TRUE(peer.accept());
    // The count covers the whole process, so a reader left over from an earlier test would show
    // here too.
    EXPECT_EQ(BridgeClient::running_readers(), 1u) << "one reader per connection";
    const auto start = std::chrono::steady_clock::now();
    client.close();  // the reader sits in a receive: close wakes it
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    // The client's socket and thread must be gone. The one additional handle allowed is the
    // connection the peer accepted and still holds.
    qiro::test::expect_nothing_left_behind(
        qiro::test::Footprint{before.handles + 1, before.threads});  // the peer's side remains

    client.connect();
    ASSERT_TRUE(peer.accept());
  }  // the destructor closes as well
  // Closes the peer's end, so the final comparison is against the plain baseline, without the
  // additional handle allowed above.
  peer.drop();
  qiro::test::expect_nothing_left_behind(before);
}

}  // namespace
