// Scan targets beyond the local segment: IPv4 addresses, ranges ("10.0.2.10-10.0.2.90") and
// CIDR blocks ("10.0.2.0/24"), expanded into the addresses a target scan probes one by one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qiro {

// Text with surrounding blanks (spaces, tabs, line ends) removed.
std::string_view trimmed(std::string_view text);

// The most addresses one target scan probes, over all its targets together.
inline constexpr std::size_t MAX_SCAN_TARGET_ADDRESSES = 4096;

// A target text as it is kept and shown: blanks around it and around a range's dash removed.
std::string normalised_scan_target(std::string_view text);

// The dotted-quad addresses the targets cover, each once, in the order first named. Blanks
// around a text and around a range's dash are ignored; addresses are dotted quads and a
// block's address may have host bits set (10.0.2.7/24 is 10.0.2.0/24). Throws
// InvalidValueError naming the first text that is not an address, range or block, a range
// that ends before it starts, a block or range larger than MAX_SCAN_TARGET_ADDRESSES, or
// targets that cover more than that together.
std::vector<std::string> expand_scan_targets(const std::vector<std::string>& targets);

}  // namespace qiro
