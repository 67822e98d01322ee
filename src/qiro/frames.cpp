#include "qiro/frames.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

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

// XOR of n bytes, eight at a time.
unsigned char xor_bytes(const unsigned char* p, std::size_t n) {
  std::uint64_t wide = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    wide ^= word;
  }
  for (int shift = 32; shift >= 8; shift /= 2) wide ^= wide >> shift;
  auto x = static_cast<unsigned char>(wide);
  for (; i < n; ++i) x ^= p[i];
  return x;
}

// Scans the buffer for frames. A frame is valid when the XOR of all its bytes is zero.
// While every tested frame is valid, each is XORed directly: its bytes are consumed, so each
// byte is read once. After the first failed test the XOR of any byte range comes from a
// running prefix-XOR table, extended only as far as a tested frame reaches, so each further
// test costs O(1) and a hostile stream of start bytes that claim long frames cannot make the
// scan quadratic.
std::vector<Frame> parse(Bytes& buffer, std::size_t header_size) {
  std::vector<Frame> frames;
  const std::size_t n = buffer.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());

  // Once in use, prefix[i] is the XOR of bytes [prefix_base, prefix_base + i), valid for
  // i < filled. Allocated (uninitialised) at the first failed test.
  std::unique_ptr<unsigned char[]> prefix;
  std::size_t prefix_base = 0;
  std::size_t filled = 0;
  auto frame_xor = [&](std::size_t begin, std::size_t end) {
    if (!prefix) return xor_bytes(bytes + begin, end - begin);
    const std::size_t want = end - prefix_base + 1;
    if (filled < want) {
      unsigned char x = prefix[filled - 1];
      const unsigned char* src = bytes + prefix_base + filled - 1;
      for (std::size_t i = filled; i < want; ++i) {
        x ^= *src++;
        prefix[i] = x;
      }
      filled = want;
    }
    return static_cast<unsigned char>(prefix[end - prefix_base] ^ prefix[begin - prefix_base]);
  };

  std::size_t pos = 0;
  while (pos < n) {
    if (bytes[pos] != SOF_BYTE) {
      const void* next = std::memchr(bytes + pos, SOF_BYTE, n - pos);
      if (next == nullptr) {
        pos = n;
        break;
      }
      pos = static_cast<std::size_t>(static_cast<const unsigned char*>(next) - bytes);
    }
    if (n - pos < header_size) break;
    const std::size_t length = header_size == MGMT_HEADER_SIZE
                                   ? (std::size_t{bytes[pos + 2]} << 8) | bytes[pos + 3]
                                   : std::size_t{bytes[pos + 2]};
    const std::size_t total = header_size + length + CRC_SIZE;
    if (n - pos < total) break;
    if (frame_xor(pos, pos + total) == 0) {
      frames.push_back(Frame{bytes[pos + 1], buffer.substr(pos + header_size, length)});
      pos += total;
    } else {
      if (!prefix) {
        prefix_base = pos;
        prefix.reset(new unsigned char[n - pos + 1]);
        prefix[0] = 0;
        filled = 1;
      }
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

std::vector<Frame> parse_mgmt_frames(Bytes& buffer) {
  return parse(buffer, MGMT_HEADER_SIZE);
}

Bytes build_frame(unsigned pkt_type, std::string_view payload) {
  return build(pkt_type, payload, false);
}

std::vector<Frame> parse_frames(Bytes& buffer) {
  return parse(buffer, HEADER_SIZE);
}

}  // namespace qiro
