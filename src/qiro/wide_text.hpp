// UTF-8 <-> UTF-16 conversion for the Win32 calls, which take and give wide text: the one
// conversion of the library, the application and the tests (built on Windows only).
#pragma once

#include <string>
#include <string_view>

namespace qiro {

// Invalid input is replaced (U+FFFD), never refused: these texts are for calls and messages.
std::string utf8_from_wide(std::wstring_view text);
std::wstring wide_from_utf8(std::string_view text);

}  // namespace qiro
