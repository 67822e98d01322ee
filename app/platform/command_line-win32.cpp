// Windows: the wide command line, split by the shell's own rules and converted to UTF-8.
#include <windows.h>

#include <shellapi.h>

#include <memory>

#include "platform/command_line.hpp"
#include "qiro/wide_text.hpp"

namespace qiro::app {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  int count = 0;
  std::unique_ptr<LPWSTR, decltype(&::LocalFree)> wide(
      ::CommandLineToArgvW(::GetCommandLineW(), &count), &::LocalFree);
  if (!wide) {
    // Without the wide form, the ANSI arguments are still better than none.
    if (argc <= 1) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(utf8_from_wide(wide.get()[i]));
  return args;
}

}  // namespace qiro::app
