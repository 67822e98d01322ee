// Starting another program on POSIX systems (only the -posix files include this).
#pragma once

#include <spawn.h>

namespace qiro::app {

// posix_spawnp with the child's signal mask cleared. A thread of this program may block
// signals it takes on a watcher thread (Ctrl+C in the command line): without this the
// program started would inherit the block, and the user's Ctrl+C, which the terminal sends
// to it too, would not end it. `actions` may be null.
int spawn_program(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                  char* const argv[]);

}  // namespace qiro::app
