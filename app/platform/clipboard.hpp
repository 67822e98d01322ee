// The system clipboard: places a text on it with the platform's own means (GTK 3 on Linux,
// the Win32 clipboard on Windows, pbcopy on macOS).
#pragma once

#include <string>
#include <string_view>

namespace qiro::app {

// The platform identifier the clipboard code goes by: "linux", "win32", "darwin", or the name
// of another system, which has no clipboard support.
std::string_view platform_id();

// How a copy went. On failure `error` is the text for the page; `warning`, when not empty,
// is the line to log at warning level (some failures are reported without one).
struct ClipboardResult {
  bool success = false;
  std::string error;
  std::string warning;
};

// Places `text` (UTF-8) on the clipboard. Any thread may call it; on Linux the work runs on
// the thread of a running GTK main loop when there is one.
ClipboardResult copy_text_to_clipboard(const std::string& text);

}  // namespace qiro::app
