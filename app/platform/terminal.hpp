// The terminal the program's standard error is shown on, as the command line's progress view
// needs it: only a terminal can have a line redrawn in place.
#pragma once

namespace qiro::app {

// Whether standard error is a terminal that takes the cursor-movement sequences of a redrawn
// progress bar (on Windows a console, switched to those sequences here). A file, a pipe or a
// console that cannot take them gives false.
bool standard_error_redraws();

// The width of that terminal in columns, or 0 when it cannot be told.
int standard_error_columns();

}  // namespace qiro::app
