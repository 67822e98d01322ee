// Windows: the Win32 clipboard through a small RAII layer over the clipboard and global
// memory calls.
#if defined(_WIN32)
#include <windows.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "clipboard.hpp"
#include "qiro/wide_text.hpp"

namespace qiro::app {

std::string_view platform_id() {
  return "win32";
}

namespace {

// A failed Win32 call, with the system's own text for its error code.
class Win32Error : public std::runtime_error {
 public:
  Win32Error(const char* call, DWORD code) : std::runtime_error(describe(call, code)) {}

 private:
  static std::string describe(const char* call, DWORD code) {
    wchar_t* text = nullptr;
    DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message;
    if (length != 0 && text != nullptr) {
      message = utf8_from_wide(std::wstring_view(text, length));
      while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                  message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
      }
    }
    if (text != nullptr) ::LocalFree(text);
    if (message.empty()) message = "error " + std::to_string(code);
    return std::string(call) + " failed: " + message;
  }
};

// Holds the clipboard open; closes it on every path. Another program may hold it for a
// moment (a clipboard manager reading what was just copied), so opening is tried again for
// a short while before it fails.
class OpenClipboardSession {
 public:
  OpenClipboardSession() {
    constexpr int ATTEMPTS = 10;
    constexpr DWORD RETRY_MILLIS = 20;
    for (int attempt = 1;; ++attempt) {
      if (::OpenClipboard(nullptr)) return;
      const DWORD code = ::GetLastError();
      if (attempt == ATTEMPTS) throw Win32Error("OpenClipboard", code);
      ::Sleep(RETRY_MILLIS);
    }
  }
  OpenClipboardSession(const OpenClipboardSession&) = delete;
  OpenClipboardSession& operator=(const OpenClipboardSession&) = delete;
  ~OpenClipboardSession() { ::CloseClipboard(); }
};

// Movable global memory holding UTF-16 text; freed unless the clipboard took it over.
class GlobalText {
 public:
  explicit GlobalText(const std::wstring& text) {
    const SIZE_T bytes = (text.size() + 1) * sizeof(wchar_t);
    handle_ = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (handle_ == nullptr) throw Win32Error("GlobalAlloc", ::GetLastError());
    void* memory = ::GlobalLock(handle_);
    if (memory == nullptr) {
      DWORD code = ::GetLastError();
      ::GlobalFree(handle_);
      throw Win32Error("GlobalLock", code);
    }
    std::memcpy(memory, text.c_str(), bytes);
    ::GlobalUnlock(handle_);
  }
  GlobalText(const GlobalText&) = delete;
  GlobalText& operator=(const GlobalText&) = delete;
  ~GlobalText() {
    if (handle_ != nullptr) ::GlobalFree(handle_);
  }
  HGLOBAL get() const { return handle_; }
  void release() { handle_ = nullptr; }

 private:
  HGLOBAL handle_ = nullptr;
};

}  // namespace

ClipboardResult copy_text_to_clipboard(const std::string& text) {
  try {
    GlobalText memory(wide_from_utf8(text));
    OpenClipboardSession session;
    if (!::EmptyClipboard()) throw Win32Error("EmptyClipboard", ::GetLastError());
    if (::SetClipboardData(CF_UNICODETEXT, memory.get()) == nullptr) {
      throw Win32Error("SetClipboardData", ::GetLastError());
    }
    memory.release();  // the clipboard owns it now
    return {true, {}, {}};
  } catch (const Win32Error& error) {
    return {false, error.what(), std::string("Windows clipboard copy failed: ") + error.what()};
  }
}

}  // namespace qiro::app
#endif
