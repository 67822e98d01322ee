/*
 * Feeds the text to pbcopy and turns the reason it failed, if there is one, into a
 * ClipboardResult.
 */
#if defined(__APPLE__)
#include <chrono>

#include "clipboard.hpp"
#include "clipboard_command.hpp"

namespace qiro::app {

std::string_view platform_id() {
  return "darwin";
}

ClipboardResult copy_text_to_clipboard(const std::string& text) {
  // The calling thread can block this long before pbcopy is killed.
  constexpr std::chrono::milliseconds PBCOPY_TIME_LIMIT{2000};
  if (auto error = run_command_with_input({"pbcopy"}, text, PBCOPY_TIME_LIMIT)) {
    return {false, *error, "macOS pbcopy clipboard copy failed: " + *error};
  }
  return {true, {}, {}};
}

}  // namespace qiro::app
#endif
