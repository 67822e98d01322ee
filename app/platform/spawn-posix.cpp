/*
 * Starts the program through a temporary attribute object that holds an empty signal mask, and
 * returns 0 or the error number of the step that failed.
 */
#include "platform/spawn.hpp"

#include <signal.h>

extern char** environ;

namespace qiro::app {

int spawn_program(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                  char* const argv[]) {
  posix_spawnattr_t attributes;
  if (const int error = posix_spawnattr_init(&attributes); error != 0) return error;
  sigset_t none;
  sigemptyset(&none);
  int error = posix_spawnattr_setsigmask(&attributes, &none);
  // Without this flag posix_spawnp ignores the mask set above.
  if (error == 0) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  if (error == 0) error = ::posix_spawnp(pid, file, actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  return error;
}

}  // namespace qiro::app
