/*
 * Turns target texts into a flat list of dotted-quad addresses without duplicates.
 * expand_scan_targets first parses every text into a Span, so a malformed or oversized target is
 * rejected before any address is produced; it then walks the spans in order and drops addresses
 * already seen. The parser, the error messages and normalised_scan_target share the same trimming,
 * but normalised_scan_target only tidies the text and does not validate it.
 */
#include "qiro/scan_targets.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "qiro/exceptions.hpp"
#include "qiro/ipv4.hpp"

namespace qiro {
namespace {

// A target's address with blanks around it allowed, as a number.
std::optional<std::uint32_t> address_of(std::string_view text) {
  return dotted_quad_value(trimmed(text));
}

// First and last address of one target, inclusive; the count may exceed 32 bits (/0).
struct Span {
  std::uint32_t first = 0;
  // Number of addresses from first on, so the last one is first + count - 1.
  std::uint64_t count = 0;
};

std::string quoted(std::string_view text) {
  // Appended piece by piece: GCC 12 warns falsely of overlapping copies (-Wrestrict) when it
  // inlines "'" + std::string(...), which fails the Windows build.
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  out.append(text);
  out += '\'';
  return out;
}

Span span_of(std::string_view raw) {
  const std::string_view text = trimmed(raw);
  const auto not_a_target = [&] {
    return InvalidValueError(quoted(text) + " is not an IPv4 address, range or CIDR block");
  };
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    const auto base = address_of(text.substr(0, slash));
    const std::string_view bits_text = text.substr(slash + 1);
    int bits = -1;
    const auto [end, ec] =
        std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
    // from_chars skips no blanks and stops at the first character that is not part of the number,
    // so "/ 24" and "/24x" are both rejected here.
    if (!base || bits_text.empty() || ec != std::errc() ||
        end != bits_text.data() + bits_text.size() || bits < 0 || bits > 32) {
      throw not_a_target();
    }
    const std::uint64_t count = std::uint64_t{1} << (32 - bits);
    const auto mask = static_cast<std::uint32_t>(~(count - 1));
    return {*base & mask, count};
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    const auto first = address_of(text.substr(0, dash));
    const auto last = address_of(text.substr(dash + 1));
    if (!first || !last) throw not_a_target();
    if (*last < *first) {
      throw InvalidValueError(quoted(text) + " is a range whose end comes before its start");
    }
    return {*first, std::uint64_t{*last} - *first + 1};
  }
  const auto address = address_of(text);
  if (!address) throw not_a_target();
  return {*address, 1};
}

std::string too_many(std::string_view what, std::uint64_t count) {
  return std::string(what) + " " + std::to_string(count) + " addresses; a scan takes at most " +
         std::to_string(MAX_SCAN_TARGET_ADDRESSES);
}

}  // namespace

std::string normalised_scan_target(std::string_view raw) {
  const std::string_view text = trimmed(raw);
  // Splits at the first dash, as span_of does; a text without one is only trimmed.
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::string(text);
  return std::string(trimmed(text.substr(0, dash))) + "-" +
         std::string(trimmed(text.substr(dash + 1)));
}

std::vector<std::string> expand_scan_targets(const std::vector<std::string>& targets) {
  std::vector<Span> spans;
  for (const std::string& target : targets) {
    const Span span = span_of(target);
    if (span.count > MAX_SCAN_TARGET_ADDRESSES) {
      throw InvalidValueError(too_many(quoted(trimmed(target)) + " covers", span.count));
    }
    spans.push_back(span);
  }
  // Overlapping targets probe an address once; the bound counts the addresses probed.
  std::vector<std::string> addresses;
  std::unordered_set<std::uint32_t> seen;
  for (const Span& span : spans) {
    for (std::uint64_t i = 0; i < span.count; ++i) {
      const auto address = static_cast<std::uint32_t>(span.first + i);
      // Duplicates are skipped before the bound is checked, so naming the same /20 block (4096
      // addresses) twice still passes.
      if (!seen.insert(address).second) continue;
      if (seen.size() > MAX_SCAN_TARGET_ADDRESSES) {
        throw InvalidValueError(too_many("The targets cover more than", MAX_SCAN_TARGET_ADDRESSES));
      }
      addresses.push_back(dotted_quad_text(address));
    }
  }
  return addresses;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace qiro
