// Ctrl+C at the console, as the OS delivers it to a command-line program.
#pragma once

namespace qiro::app {

// From now on each Ctrl+C (SIGINT on POSIX; the console's Ctrl+C and Ctrl+Break events on
// Windows) calls `on_interrupt` on a thread of the platform's instead of ending the process.
// Call it once. On POSIX the signal is blocked in the calling thread and in every thread it
// starts afterwards, so call it before the program starts any thread.
// Throws std::system_error.
void watch_interrupts(void (*on_interrupt)());

}  // namespace qiro::app
