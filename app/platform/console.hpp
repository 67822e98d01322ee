// The console window the program runs in, as a user who started it by double-click sees it.
#pragma once

namespace qiro::app {

// When the system opened a console window for this process alone (Windows, started from
// Explorer), that window vanishes with the process and takes any last message with it: then
// this asks for a key press on that console and waits for it. Elsewhere, and whenever the
// program was started from a terminal or with its input redirected, it returns at once.
void hold_console_until_key();

}  // namespace qiro::app
