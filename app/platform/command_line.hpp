// The program's command-line arguments as UTF-8 text, whatever the system's code page.
#pragma once

#include <string>
#include <vector>

namespace qiro::app {

// The arguments after the program name, as UTF-8. On Windows they come from the wide
// command line, since main's argv is in the ANSI code page and mangles anything outside it
// (a host name, a path); elsewhere they are argv as given.
std::vector<std::string> command_line_arguments(int argc, char** argv);

}  // namespace qiro::app
