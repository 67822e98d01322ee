// The Win32 clipboard as copy_to_clipboard uses it: the text arrives as CF_UNICODETEXT,
// characters outside ASCII included, and replaces what was there.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/clipboard.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "qiro/wide_text.hpp"
#include "unit/support/temp_dir.hpp"

namespace qiro::app {
namespace {

// What another program pasting Unicode text would get, or nothing.
std::optional<std::string> clipboard_text() {
  if (!::OpenClipboard(nullptr)) return std::nullopt;
  std::optional<std::string> text;
  if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* wide = static_cast<const wchar_t*>(::GlobalLock(data))) {
      text = utf8_from_wide(wide);
      ::GlobalUnlock(data);
    }
  }
  ::CloseClipboard();
  return text;
}

TEST(Win32Clipboard, CopiedTextIsWhatAPasteGets) {
  EXPECT_EQ(platform_id(), "win32");
  for (const std::string text : {"first", "IP 10.0.0.7 \u2013 Pud\u0101 \u65e5\u672c \U0001F600"}) {
    SCOPED_TRACE(text);
    const ClipboardResult result = copy_text_to_clipboard(text);
    ASSERT_TRUE(result.success) << result.error;
    EXPECT_EQ(clipboard_text(), text);
  }
}

TEST(Win32Clipboard, TheOperationAnswersSuccess) {
  qiro::test::TempDir dir;
  ProtocolBridge bridge(dir / "settings.json");
  EXPECT_EQ(bridge.copy_to_clipboard("from the page"), Json({{"success", true}}));
  EXPECT_EQ(clipboard_text(), "from the page");
}

}  // namespace
}  // namespace qiro::app
