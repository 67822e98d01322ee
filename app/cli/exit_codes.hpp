// The exit statuses of `qiro`, the same for every command, so that scripts can tell an
// operation that failed from a command line that was wrong before anything was sent.
#pragma once

namespace qiro::cli {

inline constexpr int EXIT_SUCCESS_STATUS = 0;
// An operation failed; the bridge's numbered message is on standard error.
inline constexpr int EXIT_FAILED = 1;
// The command line was wrong; nothing was sent to any unit.
inline constexpr int EXIT_USAGE = 2;
// A command over several units failed on some of them (the per-unit table says which).
inline constexpr int EXIT_SOME_FAILED = 3;
// The user pressed Ctrl+C; the work under way was cancelled.
inline constexpr int EXIT_INTERRUPTED = 130;

}  // namespace qiro::cli
