/*
 * Asks the system anew on each call, so a resized terminal gives its new width.
 */
#include "platform/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

namespace qiro::app {

bool standard_error_redraws() {
  return ::isatty(STDERR_FILENO) == 1;
}

int standard_error_columns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace qiro::app
