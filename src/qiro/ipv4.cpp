#include "qiro/ipv4.hpp"

#include <cstddef>

#include "qiro/exceptions.hpp"

namespace qiro {
namespace {

int digit_value(char c, unsigned base) {
  if (c >= '0' && c <= '9') {
    const int d = c - '0';
    return d < static_cast<int>(base) ? d : -1;
  }
  if (base == 16) {
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text, Ipv4Syntax syntax) {
  const bool strict = syntax == Ipv4Syntax::dotted_quad;
  // Values above 32 bits are held at this mark, which no part may reach.
  constexpr std::uint64_t kTooLarge = std::uint64_t{1} << 32;
  std::uint64_t parts[4] = {};
  std::size_t count = 0;
  std::size_t pos = 0;
  for (;;) {
    if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return std::nullopt;
    unsigned base = 10;
    if (text[pos] == '0') {
      ++pos;
      // A lone zero is the only part of a dotted quad that may start with one.
      if (strict && pos < text.size() && text[pos] != '.') return std::nullopt;
      if (pos < text.size() && (text[pos] == 'x' || text[pos] == 'X')) {
        base = 16;
        ++pos;
      } else {
        base = 8;
      }
    }
    std::uint64_t value = 0;
    while (pos < text.size()) {
      const int d = digit_value(text[pos], base);
      if (d < 0) break;
      value = value * base + static_cast<unsigned>(d);
      if (value >= kTooLarge) value = kTooLarge;
      ++pos;
    }
    // A digit the base does not allow (an 8 or 9 in an octal part) is garbage.
    if (pos < text.size() && base == 8 && (text[pos] == '8' || text[pos] == '9')) {
      return std::nullopt;
    }
    parts[count++] = value;
    if (pos < text.size() && text[pos] == '.') {
      if (count == 4) return std::nullopt;
      ++pos;
      continue;
    }
    break;
  }
  if (pos != text.size() || (strict && count != 4)) return std::nullopt;

  // Every part but the last is one byte; the last fills the bytes that remain.
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 0xFF) return std::nullopt;
  }
  const std::size_t last_bytes = 4 - (count - 1);
  const std::uint64_t last_limit = (std::uint64_t{1} << (8 * last_bytes)) - 1;
  if (parts[count - 1] > last_limit) return std::nullopt;

  std::uint32_t address = 0;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    address |= static_cast<std::uint32_t>(parts[i]) << (8 * (3 - i));
  }
  address |= static_cast<std::uint32_t>(parts[count - 1]);
  return std::array<std::uint8_t, 4>{
      static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
      static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
}

std::optional<std::uint32_t> dotted_quad_value(std::string_view text) {
  const auto bytes = parse_ipv4(text, Ipv4Syntax::dotted_quad);
  if (!bytes) return std::nullopt;
  return (std::uint32_t{(*bytes)[0]} << 24) | (std::uint32_t{(*bytes)[1]} << 16) |
         (std::uint32_t{(*bytes)[2]} << 8) | std::uint32_t{(*bytes)[3]};
}

std::string dotted_quad_text(std::uint32_t value) {
  return std::to_string(value >> 24) + '.' + std::to_string((value >> 16) & 0xFF) + '.' +
         std::to_string((value >> 8) & 0xFF) + '.' + std::to_string(value & 0xFF);
}

Bytes ipv4_to_bytes(std::string_view text) {
  const auto address = parse_ipv4(text);
  if (!address) throw InvalidValueError("Invalid IPv4 address: '" + std::string(text) + "'");
  return Bytes(reinterpret_cast<const char*>(address->data()), address->size());
}

}  // namespace qiro
