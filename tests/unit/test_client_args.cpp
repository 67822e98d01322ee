// Argument tests of the client's commands and firmware pre-checks, which refuse before any
// connection is attempted, and the decoding of log text.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "qiro/client.hpp"

namespace {

using qiro::BridgeClient;

// A client that cannot reach anything: a refused argument shows as InvalidValueError (or
// OtaFormatError), an accepted one as the connect failure that follows it. Port 1 on
// loopback has no listener.
BridgeClient offline_client() {
  return BridgeClient("127.0.0.1", 1, 0.5);
}

// Runs the call and turns its outcome into text, so a test can compare the type and the message of
// an error in one step. The handler for Error has to come first, because std::exception would
// otherwise catch it too and add the "other error: " prefix. That prefix and "no error" make a
// wrong type or an accepted value show up as a readable mismatch instead of an exception leaving
// the test.
template <typename Error>
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other error: ") + e.what();
  }
  return "no error";
}

TEST(ClientArguments, RefusedBeforeAnyConnection) {
  // An empty error marks a case whose full text is not fixed here: the loop then checks only that
  // the message starts with net_prefix and goes on after it.
  struct Case {
    const char* name;
    std::function<void(BridgeClient&)> call;
    std::string error;
  };
  const std::string net_prefix = "Invalid IPv4 address format in network configuration: ";
  const Case cases[] = {
      {"tx power below -30", [](BridgeClient& c) { c.set_tx_power(-31); },
       "TX power must be between -30 and +30 dBm"},
      {"tx power above +30", [](BridgeClient& c) { c.set_tx_power(31); },
       "TX power must be between -30 and +30 dBm"},
      {"hostname of 32 characters", [](BridgeClient& c) { c.set_hostname(std::string(32, 'h')); },
       "Hostname must be less than 32 characters"},
      {"hostname of 32 two-byte characters",
       [](BridgeClient& c) {
         // Each round adds one character of two UTF-8 bytes, giving 64 bytes and 32 characters. A
         // limit on bytes would refuse this name as well; the accepted 62-byte name in
         // AcceptedValuesGoOnToConnect is what shows that characters are counted.
         std::string name;
         for (int i = 0; i < 32; ++i) name += "\xC3\xA9";
         c.set_hostname(name);
       },
       "Hostname must be less than 32 characters"},
      {"configure_target with a bad address",
       [](BridgeClient& c) { c.configure_target(qiro::MODE_CLIENT, "192.168.1.300"); },
       "Invalid IPv4 address: 192.168.1.300"},
      {"set_config with a bad address",
       [](BridgeClient& c) { c.set_config(qiro::MODE_CLIENT, " 10.0.0.1"); },
       "Invalid IPv4 address:  10.0.0.1"},
      {"network config: bad netmask after a good ip",
       [](BridgeClient& c) {
         c.set_network_config(qiro::IP_MODE_STATIC, "10.0.0.2", "255.255.255.2555");
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case keeps one refusal from influencing the next.
    BridgeClient client = offline_client();
    const std::string got = message_of<qiro::InvalidValueError>([&] { c.call(client); });
    if (c.error.empty()) {
      // Searching backwards from position 0 can match only at the very start, so this is a
      // starts-with test; npos would mean another message.
      EXPECT_EQ(got.rfind(net_prefix, 0), 0u) << got;
      EXPECT_GT(got.size(), net_prefix.size()) << "the parser's own message follows";
    } else {
      EXPECT_EQ(got, c.error);
    }
    // The refusal must also leave no socket behind in the client.
    EXPECT_FALSE(client.has_socket());
  }
}

TEST(ClientArguments, NetworkConfigStopsAtTheFirstBadAddress) {
  BridgeClient client = offline_client();
  // The two calls differ only in the bad gateway. If it were examined before the mask, or reported
  // along with it, the messages would differ.
  const std::string first = message_of<qiro::InvalidValueError>(
      [&] { client.set_network_config(qiro::IP_MODE_STATIC, "1.2.3.4", "bad-mask", "bad-gw"); });
  const std::string mask_only = message_of<qiro::InvalidValueError>(
      [&] { client.set_network_config(qiro::IP_MODE_STATIC, "1.2.3.4", "bad-mask"); });
  EXPECT_EQ(first, mask_only);
  // Equal messages alone would also result if both calls failed for some unrelated reason, so the
  // mask has to be named in the text.
  EXPECT_NE(first.find("bad-mask"), std::string::npos) << first;
}

TEST(ClientArguments, AcceptedValuesGoOnToConnect) {
  // Boundary values pass the tests; the refused connect is what stops them.
  const std::function<void(BridgeClient&)> calls[] = {
      [](BridgeClient& c) { c.set_tx_power(-30); },
      [](BridgeClient& c) { c.set_tx_power(30); },
      [](BridgeClient& c) { c.set_hostname(std::string(31, 'h')); },
      [](BridgeClient& c) {
        // One character below the refused length, although the name is almost twice as many bytes
        // as the limit has characters.
        std::string name;
        for (int i = 0; i < 31; ++i) name += "\xC3\xA9";  // 62 bytes, 31 characters
        c.set_hostname(name);
      },
      [](BridgeClient& c) { c.configure_target(qiro::MODE_CLIENT, "10.1"); },
      [](BridgeClient& c) { c.set_network_config(qiro::IP_MODE_DHCP); },
  };
  // The list holds both ends of the power range, the longest hostnames, the two-part address
  // "10.1", which counts as valid, and DHCP mode without any address.
  for (const auto& call : calls) {
    BridgeClient client = offline_client();
    EXPECT_THROW(call(client), std::system_error);
  }
}

TEST(ClientArguments, PortOutsideRangeRefusedBeforeConnecting) {
  // These are the nearest values outside 0 to 65535. Narrowed to 16 bits without a check, -1 would
  // become port 65535 and 65536 would become port 0.
  for (int port : {-1, 65536}) {
    // The constructor takes the port as it is and the range is tested in connect(); an exception
    // here would fall outside EXPECT_THROW and fail the test.
    BridgeClient client("127.0.0.1", port, 0.5);
    EXPECT_THROW(client.connect(), qiro::InvalidValueError);
    EXPECT_FALSE(client.has_socket());
  }
}

TEST(FirmwarePrecheck, RefusesEmptyAndHtmlImagesWithoutConnecting) {
  const std::string html_text =
      "Firmware file contains HTML instead of a GBL binary (download was likely redirected to "
      "an SSO login portal)";
  struct Case {
    const char* name;
    std::string image;
    std::string error;
  };
  // In the last case 123 filler bytes and the five of "<head" make exactly 128, and the closing
  // bracket is byte 129. One more filler byte, as in the next test, pushes the "d" out of the
  // range and the image is accepted.
  const Case cases[] = {
      {"empty", "", "Firmware data is empty"},
      {"lower-case doctype", "<!doctype html><p>", html_text},
      {"upper-case doctype", "<!DOCTYPE html>", html_text},
      {"html tag", "<html lang=en>", html_text},
      {"head ending at byte 128", std::string(123, 'x') + "<head>", html_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeClient client = offline_client();
    // The exception object itself is needed for its stage and its base classes, so message_of,
    // which returns only text, would not do.
    try {
      client.flash_firmware(c.image);
      // Records the failure without leaving the loop, so the remaining images are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const qiro::OtaFormatError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
      EXPECT_EQ(e.stage, "PRECHECK");
      // Also caught as an invalid value and as a transfer error.
      EXPECT_NE(dynamic_cast<const qiro::InvalidValueError*>(&e), nullptr);
      EXPECT_NE(dynamic_cast<const qiro::OtaError*>(&e), nullptr);
    }
    EXPECT_FALSE(client.has_socket());
  }
}

// Only the doctype is refused in both spellings above; "<HTML>" and "<Html>" pass where "<html"
// does not.
TEST(FirmwarePrecheck, HtmlTestsAreCaseSensitiveAndLimitedTo128Bytes) {
  // These pass the format test, so the transfer tries to connect.
  for (const std::string& image :
       {std::string("<HTML><body>"), std::string(124, 'x') + "<head>", std::string("<Html>")}) {
    BridgeClient client = offline_client();
    EXPECT_THROW(client.flash_firmware(image), std::system_error) << image;
  }
}

TEST(FirmwarePrecheck, ChunkSizeOutsideTheFrameIsRefused) {
  // The upper value would leave just five bytes of the largest payload beside the chunk, and that
  // is already too few. The image must be one that passes the format test: OtaFormatError is an
  // InvalidValueError too and would satisfy the check for the wrong reason.
  for (std::size_t chunk : {std::size_t{0}, qiro::MAX_MGMT_PAYLOAD_LEN - 5}) {
    BridgeClient client = offline_client();
    EXPECT_THROW(client.flash_firmware("GBL", {}, chunk), qiro::InvalidValueError) << chunk;
  }
}

TEST(OtaErrors, KindsAndStatusNames) {
  qiro::OtaStatusError busy("OTA_BEGIN failed", qiro::OTA_BUSY, "BEGIN");
  EXPECT_EQ(busy.status_name(), "OTA_BUSY");
  EXPECT_FALSE(busy.offset.has_value());
  // A status without a name is shown by its number, and the optional last argument fills offset,
  // which stays empty when left out as above.
  qiro::OtaStatusError unknown("x", 9, "CHUNK", 2048);
  EXPECT_EQ(unknown.status_name(), "OTA_STATUS_9");
  EXPECT_EQ(unknown.offset, 2048u);

  qiro::OtaTimeoutError timeout("Target timed out", "CHUNK", 1024);
  // Binding these references compiles only if each type is an unambiguous base, so a handler for
  // any of the three catches an OTA timeout and reads the same message.
  const qiro::TimeoutError& as_timeout = timeout;
  const qiro::QiroError& as_qiro = timeout;
  const std::runtime_error& as_runtime = timeout;
  EXPECT_STREQ(as_timeout.what(), "Target timed out");
  EXPECT_STREQ(as_qiro.what(), "Target timed out");
  EXPECT_STREQ(as_runtime.what(), "Target timed out");
  // No stage is passed here: the type sets it by itself.
  EXPECT_EQ(qiro::OtaModelMismatchError("m").stage, "PRECHECK");
}

}  // namespace
