#include "qiro/frames.hpp"

#include <cstddef>

#include "qiro/constants.hpp"
#include "qiro/exceptions.hpp"

namespace qiro {
namespace {

Bytes build(unsigned pkt_type, std::string_view payload, bool wide_length) {
  const std::size_t limit = wide_length ? MAX_MGMT_PAYLOAD_LEN : MAX_PAYLOAD_LEN;
  if (payload.size() > limit) {
    throw InvalidValueError("Payload too large: " + std::to_string(payload.size()) +
                            " bytes exceeds " + std::to_string(limit));
  }
  Bytes frame;
  frame.reserve(payload.size() + (wide_length ? MGMT_FRAME_OVERHEAD : FRAME_OVERHEAD));
  frame.push_back(static_cast<char>(SOF_BYTE));
  frame.push_back(static_cast<char>(pkt_type & 0xFFu));
  if (wide_length) frame.push_back(static_cast<char>((payload.size() >> 8) & 0xFFu));
  frame.push_back(static_cast<char>(payload.size() & 0xFFu));
  frame.append(payload);
  unsigned char checksum = 0;
  for (char c : frame) checksum ^= static_cast<unsigned char>(c);
  frame.push_back(static_cast<char>(checksum));
  return frame;
}

// Scans the buffer for frames. A frame is valid when the XOR of all its bytes is zero; the
// XOR of any byte range is taken from a running prefix-XOR table, extended only as far as a
// tested frame reaches, so each checksum test costs O(1) and a hostile stream of start bytes
// that claim long frames cannot make the scan quadratic.
std::vector<Frame> parse(Bytes& buffer, std::size_t header_size) {
  std::vector<Frame> frames;
  const std::size_t n = buffer.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());

  // prefix[i] is the XOR of bytes [0, i).
  std::vector<unsigned char> prefix;
  prefix.push_back(0);
  auto xor_range = [&](std::size_t begin, std::size_t end) {
    while (prefix.size() <= end) prefix.push_back(prefix.back() ^ bytes[prefix.size() - 1]);
    return static_cast<unsigned char>(prefix[end] ^ prefix[begin]);
  };

  std::size_t pos = 0;
  while (pos < n) {
    if (bytes[pos] != SOF_BYTE) {
      ++pos;
      continue;
    }
    if (n - pos < header_size) break;
    const std::size_t length = header_size == MGMT_HEADER_SIZE
                                   ? (std::size_t{bytes[pos + 2]} << 8) | bytes[pos + 3]
                                   : std::size_t{bytes[pos + 2]};
    const std::size_t total = header_size + length + CRC_SIZE;
    if (n - pos < total) break;
    if (xor_range(pos, pos + total) == 0) {
      frames.push_back(Frame{bytes[pos + 1], buffer.substr(pos + header_size, length)});
      pos += total;
    } else {
      ++pos;
    }
  }
  buffer.erase(0, pos);
  return frames;
}

}  // namespace

Bytes build_mgmt_frame(unsigned pkt_type, std::string_view payload) {
  return build(pkt_type, payload, true);
}

std::vector<Frame> parse_mgmt_frames(Bytes& buffer) { return parse(buffer, MGMT_HEADER_SIZE); }

Bytes build_frame(unsigned pkt_type, std::string_view payload) {
  return build(pkt_type, payload, false);
}

std::vector<Frame> parse_frames(Bytes& buffer) { return parse(buffer, HEADER_SIZE); }

}  // namespace qiro
