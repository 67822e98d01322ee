/*
 * Answers false on every call, since a POSIX build is no Windows program.
 */
#include "unit/support/wine.hpp"

namespace qiro::test {

bool running_under_wine() {
  return false;
}

}  // namespace qiro::test
