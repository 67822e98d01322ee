#include <windows.h>

#include <atomic>
#include <system_error>

#include "platform/interrupt.hpp"

namespace qiro::app {

namespace {

// The console runs its control handler on a thread of its own, at any moment.
std::atomic<void (*)()> interrupt_call{nullptr};

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (auto call = interrupt_call.load()) call();
  return TRUE;
}

}  // namespace

void watch_interrupts(void (*on_interrupt)()) {
  interrupt_call.store(on_interrupt);
  if (!SetConsoleCtrlHandler(on_console_event, TRUE)) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "SetConsoleCtrlHandler");
  }
}

}  // namespace qiro::app
