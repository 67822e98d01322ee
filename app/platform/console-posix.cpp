// POSIX: a program is started from a terminal or by the desktop, which keeps no console of
// its own to hold, and a terminal takes the program's bytes as they are.
#include "platform/console.hpp"

namespace qiro::app {

void hold_console_until_key() {}

void use_utf8_console_output() {}

}  // namespace qiro::app
