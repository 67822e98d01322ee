// The console window the program runs in: what a user who started it by double-click sees
// of it, and how the program's UTF-8 text reaches it.
#pragma once

namespace qiro::app {

// When the system opened a console window for this process alone (Windows, started from
// Explorer), that window vanishes with the process and takes any last message with it: then
// this asks for a key press on that console and waits for it. Elsewhere, and whenever the
// program was started from a terminal or with its input redirected, it returns at once.
void hold_console_until_key();

// Makes the program's UTF-8 text (std::cout, std::cerr) show as written where standard
// output or standard error is a console (Windows): a console reads bytes in its own code
// page, so the console is switched to UTF-8 and the C++ streams on it hand it their text as
// whole characters, even when a write ends inside one. Streams that are pipes or files,
// and every stream elsewhere, carry the bytes unchanged already: there it does nothing.
// Call it once at the start, before anything is written.
void use_utf8_console_output();

}  // namespace qiro::app
