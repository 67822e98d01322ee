// Management frames (16-bit length) and short frames (8-bit length): building and parsing.
// The codec keeps no state; the caller owns the receive buffer and the parser consumes from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qiro {

// A byte string. Protocol Buffers serialises to and parses from std::string, so the whole
// library carries raw bytes in the same type.
using Bytes = std::string;

// One frame as it stood in the stream: the raw type byte and the payload.
struct Frame {
  std::uint8_t type = 0;
  Bytes payload;

  friend bool operator==(const Frame&, const Frame&) = default;
};

// Builds a management frame. Only the low 8 bits of pkt_type are used.
// Throws InvalidValueError when the payload exceeds MAX_MGMT_PAYLOAD_LEN.
Bytes build_mgmt_frame(unsigned pkt_type, std::string_view payload = {});

// Takes every complete, valid management frame from the front of buffer, in order, and
// removes the consumed bytes (skipped bytes, frames and rejected start bytes). An incomplete
// frame stays at the front for the next call. Never throws; runs in time linear in the
// buffer size whatever the bytes are.
std::vector<Frame> parse_mgmt_frames(Bytes& buffer);

// The same two operations for the short frame (payload at most MAX_PAYLOAD_LEN bytes).
Bytes build_frame(unsigned pkt_type, std::string_view payload = {});
std::vector<Frame> parse_frames(Bytes& buffer);

}  // namespace qiro
