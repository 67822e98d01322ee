// POSIX: argv is already the bytes the user typed (UTF-8 in any current locale).
#include "platform/command_line.hpp"

namespace qiro::app {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace qiro::app
