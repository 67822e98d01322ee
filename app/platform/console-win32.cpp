// Windows: a console that lists this process as its only one was made for it (a double-click
// in Explorer); one shared with a command prompt or another program is not held. Text for a
// console goes to it as UTF-16 (WriteConsoleW), which no code page can garble: the C
// runtime's own console writes hand it single bytes (an unbuffered stream) or convert them
// from the ANSI code page, and either breaks a UTF-8 character apart.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "platform/console.hpp"
#include "qiro/utf8.hpp"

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

bool is_console(HANDLE output) {
  DWORD mode = 0;
  return output != INVALID_HANDLE_VALUE && output != nullptr &&
         ::GetConsoleMode(output, &mode) != 0;
}

// A stream buffer in front of a console: gathers the stream's UTF-8 bytes and, whenever it
// is flushed or full, writes every whole character among them as UTF-16. The bytes of a
// character cut off at the end wait for the next write. Bytes that are not UTF-8 show as
// replacement characters.
class ConsoleBuffer final : public std::streambuf {
 public:
  explicit ConsoleBuffer(HANDLE console) : _console(console) {
    setp(_bytes.data(), _bytes.data() + _bytes.size());
  }

 protected:
  int_type overflow(int_type c) override {
    if (!write_whole_characters()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  int sync() override { return write_whole_characters() ? 0 : -1; }

 private:
  bool write_whole_characters() {
    const auto size = static_cast<std::size_t>(pptr() - pbase());
    const std::size_t whole = utf8_complete_length(std::string_view(pbase(), size));
    bool written = true;
    if (whole > 0) {
      const int bytes = static_cast<int>(whole);
      std::wstring text(static_cast<std::size_t>(
                            ::MultiByteToWideChar(CP_UTF8, 0, pbase(), bytes, nullptr, 0)),
                        L'\0');
      ::MultiByteToWideChar(CP_UTF8, 0, pbase(), bytes, text.data(),
                            static_cast<int>(text.size()));
      std::size_t done = 0;
      while (done < text.size()) {
        DWORD count = 0;
        if (!::WriteConsoleW(_console, text.data() + done,
                             static_cast<DWORD>(text.size() - done), &count, nullptr) ||
            count == 0) {
          written = false;
          break;
        }
        done += count;
      }
    }
    // The cut-off character moves to the front; what could not be written is dropped, as
    // a console that refuses text will refuse it again.
    const std::size_t kept = size - whole;
    std::copy(pbase() + whole, pbase() + size, _bytes.data());
    setp(_bytes.data(), _bytes.data() + _bytes.size());
    pbump(static_cast<int>(kept));
    return written;
  }

  HANDLE _console;
  std::array<char, 4096> _bytes{};
};

void write_to_console(std::ostream& stream, DWORD which) {
  const HANDLE output = ::GetStdHandle(which);
  if (!is_console(output)) return;
  stream.flush();
  // Made once and never destroyed: the standard streams flush at exit, after every other
  // static object of the program is gone.
  stream.rdbuf(new ConsoleBuffer(output));
}

}  // namespace

void use_utf8_console_output() {
  // Other writers that reach the console directly (with whole UTF-8 characters) show too.
  ::SetConsoleOutputCP(CP_UTF8);
  write_to_console(std::cout, STD_OUTPUT_HANDLE);
  write_to_console(std::cerr, STD_ERROR_HANDLE);
}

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
