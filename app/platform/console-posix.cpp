// POSIX: a program is started from a terminal or by the desktop, which keeps no console of
// its own to hold.
#include "platform/console.hpp"

namespace qiro::app {

void hold_console_until_key() {}

}  // namespace qiro::app
