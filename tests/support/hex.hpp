// Byte strings written as hex in tests, as the wire bytes are named in comments and vectors:
// "55 96 00 00 C3" (upper-case pairs separated by blanks) both ways.
#pragma once

#include <sstream>
#include <string>
#include <string_view>

#include "qiro/frames.hpp"
#include "qiro/hex.hpp"

namespace qiro::test {

// The bytes of hex pairs separated by white space ("55 96 00 00 C3").
inline Bytes from_hex(std::string_view text) {
  Bytes out;
  std::istringstream in{std::string(text)};
  unsigned value = 0;
  while (in >> std::hex >> value) out.push_back(static_cast<char>(value));
  return out;
}

// Bytes as upper-case hex pairs separated by blanks.
inline std::string to_hex(std::string_view bytes) {
  return qiro::to_hex(bytes, " ");
}

}  // namespace qiro::test
