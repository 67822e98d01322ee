// Time limits given in seconds (double) as steady-clock durations. Saturates far below the
// clock's range, so that a huge limit means "practically never" instead of overflowing into
// a deadline in the past; zero, negative and NaN limits give zero.
#pragma once

#include <chrono>

namespace qiro {

// Longest limit kept as it is: about 31 years.
inline constexpr double MAX_TIME_LIMIT_SECONDS = 1e9;

inline std::chrono::steady_clock::duration steady_duration(double seconds) {
  if (!(seconds > 0.0)) return std::chrono::steady_clock::duration::zero();
  if (seconds > MAX_TIME_LIMIT_SECONDS) seconds = MAX_TIME_LIMIT_SECONDS;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

}  // namespace qiro
