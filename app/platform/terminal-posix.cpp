#include "platform/terminal.hpp"

#include <unistd.h>

namespace qiro::app {

bool standard_error_redraws() {
  return ::isatty(STDERR_FILENO) == 1;
}

}  // namespace qiro::app
