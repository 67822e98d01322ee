// Frame codec: byte-exact building of both forms, and the parser's consumption rules checked
// against known streams and against a plain reference scan on random and hostile input.
#include "qiro/frames.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "qiro/constants.hpp"
#include "qiro/exceptions.hpp"
#include "support/hex.hpp"
#include "support/reference_frames.hpp"

namespace qiro {
namespace {

using test::from_hex;
using test::reference_parse;

struct BuildCase {
  const char* name;
  unsigned type;
  Bytes payload;
  Bytes expected;
};

TEST(BuildMgmtFrame, ProducesExactBytes) {
  const std::vector<BuildCase> cases = {
      {"status request", PKT_TYPE_STATUS_REQ, "", from_hex("55 96 00 00 C3")},
      {"config request", PKT_TYPE_GET_CONFIG, "", from_hex("55 99 00 00 CC")},
      {"boot ping", PKT_TYPE_BOOT_PING, "", from_hex("55 92 00 00 C7")},
      {"telemetry reset", PKT_TYPE_TELEMETRY_REQ, from_hex("08 01"),
       from_hex("55 9C 00 02 08 01 C2")},
      {"telemetry plain", PKT_TYPE_TELEMETRY_REQ, "", from_hex("55 9C 00 00 C9")},
      {"discovery probe", PKT_TYPE_DISC_SEARCH, from_hex("08 CF A4 A5 8A 05"),
       from_hex("55 A0 00 06 08 CF A4 A5 8A 05 BA")},
      {"type reduced to 8 bits", 0x196, "", from_hex("55 96 00 00 C3")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_mgmt_frame(c.type, c.payload), c.expected) << c.name;
  }
}

TEST(BuildMgmtFrame, WritesBigEndianLengthAndXorChecksum) {
  const Bytes payload(300, '\x01');
  const Bytes frame = build_mgmt_frame(0x97, payload);
  ASSERT_EQ(frame.size(), 300 + MGMT_FRAME_OVERHEAD);
  EXPECT_EQ(frame.substr(0, 4), from_hex("55 97 01 2C"));
  EXPECT_EQ(frame.substr(4, 300), payload);
  unsigned char x = 0;
  for (char c : frame) x ^= static_cast<unsigned char>(c);
  EXPECT_EQ(x, 0);
}

TEST(BuildFrames, EnforcesPayloadLimitsWithExactMessage) {
  EXPECT_EQ(build_mgmt_frame(1, Bytes(65535, 'a')).size(), MAX_MGMT_FRAME_SIZE);
  EXPECT_EQ(build_frame(1, Bytes(255, 'a')).size(), MAX_FRAME_SIZE);
  try {
    build_mgmt_frame(1, Bytes(65536, 'a'));
    FAIL() << "no error for 65536 bytes";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Payload too large: 65536 bytes exceeds 65535");
  }
  try {
    build_frame(1, Bytes(256, 'a'));
    FAIL() << "no error for 256 bytes";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Payload too large: 256 bytes exceeds 255");
  }
}

TEST(BuildFrame, ShortFormHasOneLengthByte) {
  EXPECT_EQ(build_frame(0x01, from_hex("AA BB")), from_hex("55 01 02 AA BB 47"));
  EXPECT_EQ(build_frame(0x196), from_hex("55 96 00 C3"));
}

struct ParseCase {
  const char* name;
  Bytes input;
  std::vector<Frame> frames;
  Bytes rest;
};

TEST(ParseMgmtFrames, ConsumesExactlyAsSpecifiedByTheFrameRules) {
  const Bytes status_req = from_hex("55 96 00 00 C3");
  const std::vector<ParseCase> cases = {
      {"empty", "", {}, ""},
      {"incomplete header stays", from_hex("55 96 00"), {}, from_hex("55 96 00")},
      {"lone start byte stays", from_hex("55"), {}, from_hex("55")},
      {"no start byte is dropped", from_hex("01 02 03 04 05 06"), {}, ""},
      {"garbage before frame, partial frame after",
       from_hex("01 55 97 00 00 C2 55 97"),
       {{0x97, ""}},
       from_hex("55 97")},
      {"bad checksum skipped one byte at a time",
       from_hex("55 96 00 00 C4 55 97 00 00 C2"),
       {{0x97, ""}},
       ""},
      {"two frames in order",
       status_req + build_mgmt_frame(0x9E, "log line"),
       {{0x96, ""}, {0x9E, "log line"}},
       ""},
      {"incomplete payload stays",
       from_hex("55 9E 00 03 61 62"),
       {},
       from_hex("55 9E 00 03 61 62")},
      {"unnamed type kept raw", from_hex("55 FE 00 01 07 AD"), {{0xFE, from_hex("07")}}, ""},
      {"frame hidden inside rejected bytes is found",
       from_hex("55 96 00 01") + status_req,
       {{0x96, ""}},
       ""},
      // The stray start byte claims type 0x55 and 0x9600 bytes: nothing may be consumed
      // until that whole length is buffered.
      {"stray start byte holds", from_hex("55") + status_req, {}, from_hex("55") + status_req},
  };
  for (const auto& c : cases) {
    Bytes buffer = c.input;
    EXPECT_EQ(parse_mgmt_frames(buffer), c.frames) << c.name;
    EXPECT_EQ(buffer, c.rest) << c.name;
  }
}

TEST(ParseMgmtFrames, StrayStartByteReleasesOnceClaimedLengthIsBuffered) {
  const std::size_t claimed = MGMT_FRAME_OVERHEAD + 0x9600;
  ASSERT_EQ(claimed, 38405u);
  const Bytes head = from_hex("55 55 96 00 00 C3");
  Bytes buffer = head + Bytes(claimed - head.size() - 1, '\0');
  EXPECT_TRUE(parse_mgmt_frames(buffer).empty());
  EXPECT_EQ(buffer.size(), claimed - 1);

  // One byte more completes the claimed frame; its checksum (0x55^0x55^0x96^0xC3 = 0x55)
  // fails, so the stray byte goes, the status request behind it is taken and the zeros
  // after it hold no start byte.
  buffer.push_back('\0');
  EXPECT_EQ(parse_mgmt_frames(buffer), (std::vector<Frame>{{0x96, ""}}));
  EXPECT_TRUE(buffer.empty());
}

TEST(ParseMgmtFrames, FrameSplitAcrossBlocksComesBackWhole) {
  const Bytes frame = build_mgmt_frame(0x97, Bytes(1000, 'z'));
  for (std::size_t cut = 0; cut <= frame.size(); cut += 97) {
    Bytes buffer = frame.substr(0, cut);
    EXPECT_TRUE(parse_mgmt_frames(buffer).empty()) << cut;
    buffer += frame.substr(cut);
    EXPECT_EQ(parse_mgmt_frames(buffer), (std::vector<Frame>{{0x97, Bytes(1000, 'z')}})) << cut;
    EXPECT_TRUE(buffer.empty()) << cut;
  }
}

TEST(ParseMgmtFrames, ByteAtATimeDeliveryYieldsTheSameFrames) {
  // garbage, a log line, a corrupted status request, a status response
  const Bytes stream = from_hex("00 FF 12") + build_mgmt_frame(0x9E, "boot ok") +
                       from_hex("55 96 00 00 C4") + build_mgmt_frame(0x97, from_hex("08 01"));
  Bytes buffer;
  std::vector<Frame> got;
  for (char c : stream) {
    buffer.push_back(c);
    for (auto& f : parse_mgmt_frames(buffer)) got.push_back(std::move(f));
  }
  EXPECT_EQ(got, (std::vector<Frame>{{0x9E, "boot ok"}, {0x97, from_hex("08 01")}}));
  EXPECT_TRUE(buffer.empty());
}

TEST(ParseFrames, ShortFormUsesOneLengthByte) {
  Bytes buffer = from_hex("00 55 01 02 AA BB 47 55 01");
  EXPECT_EQ(parse_frames(buffer), (std::vector<Frame>{{0x01, from_hex("AA BB")}}));
  EXPECT_EQ(buffer, from_hex("55 01"));
  // A management frame is not a short frame: 55 96 00 00 C3 reads as a short frame of type
  // 0x96 with an empty payload and checksum 00, which fails; the rest holds no frame.
  buffer = from_hex("55 96 00 00 C3");
  EXPECT_TRUE(parse_frames(buffer).empty());
  EXPECT_TRUE(buffer.empty());
}

// Random streams mixing valid frames, corrupted frames, start bytes and noise, fed in
// random block sizes: the parser must agree with the reference scan at every step.
TEST(ParseFrames, AgreesWithReferenceScanOnMixedStreams) {
  std::mt19937 rng(20261220);
  for (const bool mgmt : {true, false}) {
    for (int round = 0; round < 40; ++round) {
      Bytes stream;
      while (stream.size() < 6000) {
        switch (rng() % 5) {
          case 0: {
            Bytes payload(rng() % 40, '\0');
            for (char& c : payload) c = static_cast<char>(rng());
            stream += mgmt ? build_mgmt_frame(rng(), payload) : build_frame(rng(), payload);
            break;
          }
          case 1: {
            Bytes frame = mgmt ? build_mgmt_frame(rng(), "abc") : build_frame(rng(), "abc");
            frame[rng() % frame.size()] ^= static_cast<char>(1 + rng() % 255);
            stream += frame;
            break;
          }
          case 2:
            stream.push_back('\x55');
            break;
          default:
            for (unsigned i = rng() % 8; i > 0; --i) stream.push_back(static_cast<char>(rng()));
        }
      }
      Bytes ours;
      Bytes theirs;
      std::size_t at = 0;
      while (at < stream.size()) {
        const std::size_t block = 1 + rng() % 700;
        ours += stream.substr(at, block);
        theirs += stream.substr(at, block);
        at += block;
        const auto got = mgmt ? parse_mgmt_frames(ours) : parse_frames(ours);
        const auto want = reference_parse(theirs, mgmt ? MGMT_HEADER_SIZE : HEADER_SIZE);
        ASSERT_EQ(got, want) << "round " << round << " at " << at;
        ASSERT_EQ(ours, theirs) << "round " << round << " at " << at;
      }
    }
  }
}

TEST(ParseMgmtFrames, HostileStartBytesNeverYieldFramesOrOverread) {
  // Every group claims the longest frame, 65540 bytes = 16385 whole groups, whose XOR is
  // 0x55: no claimed frame is valid, and each start byte is tested once its span is in.
  Bytes buffer;
  for (int i = 0; i < 20000; ++i) buffer += from_hex("55 00 FF FF");
  Bytes copy = buffer;
  EXPECT_EQ(parse_mgmt_frames(buffer), reference_parse(copy, MGMT_HEADER_SIZE));
  EXPECT_EQ(buffer, copy);
  EXPECT_LT(buffer.size(), MAX_MGMT_FRAME_SIZE);
}

}  // namespace
}  // namespace qiro
