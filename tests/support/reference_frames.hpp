// The frame scan written out as plainly as possible, for checking the library's parsers
// against it on random and hostile input (unit tests and the fuzz target): every start byte's
// claimed frame is tested in full, a valid one is taken whole, anything else drops one byte.
#pragma once

#include <cstddef>
#include <vector>

#include "qiro/frames.hpp"

namespace qiro::test {

// Takes the frames out of `buffer` and leaves what the parser would keep. `header` is the
// header size of the frame form: 4 for management frames (two length bytes, big-endian),
// 3 for short frames (one length byte).
inline std::vector<Frame> reference_parse(Bytes& buffer, std::size_t header) {
  std::vector<Frame> out;
  std::size_t pos = 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buffer.at(i)); };
  while (pos < buffer.size()) {
    if (byte(pos) != 0x55) {
      ++pos;
      continue;
    }
    if (buffer.size() - pos < header) break;
    const std::size_t len = header == 4 ? (byte(pos + 2) << 8 | byte(pos + 3)) : byte(pos + 2);
    const std::size_t total = header + len + 1;
    if (buffer.size() - pos < total) break;
    unsigned char x = 0;
    for (std::size_t i = pos; i < pos + total; ++i) x ^= byte(i);
    if (x == 0) {
      out.push_back({byte(pos + 1), buffer.substr(pos + header, len)});
      pos += total;
    } else {
      ++pos;
    }
  }
  buffer.erase(0, pos);
  return out;
}

}  // namespace qiro::test
