// How many processors this process may run on, for choosing between watching for work and
// sleeping until woken.
#pragma once

namespace qiro::app {

// The processors the system lets this process use (its affinity), at least 1.
unsigned usable_processors();

}  // namespace qiro::app
