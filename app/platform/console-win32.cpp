// Windows: a console that lists this process as its only one was made for it (a double-click
// in Explorer); one shared with a command prompt or another program is not held.
#include <windows.h>

#include <cstdio>

#include "platform/console.hpp"

namespace qiro::app {
namespace {

bool console_is_ours_alone() {
  DWORD processes[2];
  return ::GetConsoleProcessList(processes, 2) == 1;
}

bool input_is_console(HANDLE input) {
  DWORD mode = 0;
  return input != INVALID_HANDLE_VALUE && ::GetConsoleMode(input, &mode) != 0;
}

}  // namespace

void hold_console_until_key() {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (!console_is_ours_alone() || !input_is_console(input)) return;
  std::fputs("\nPress any key to close this window.\n", stderr);
  std::fflush(stderr);
  ::FlushConsoleInputBuffer(input);
  INPUT_RECORD record;
  DWORD read = 0;
  while (::ReadConsoleInputW(input, &record, 1, &read) && read == 1) {
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return;
  }
}

}  // namespace qiro::app
