// DialogRendezvous: one question put to the user (a file dialog that the window, the page or
// a headless client shows) and the call that waits for its answer, or for the window's end.
// Every window backend asks and waits through it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "window/window.hpp"

namespace qiro::app {

// The text a dialog ends with when its window closes first.
inline constexpr const char* DIALOG_WINDOW_CLOSED = "The window closed while the file dialog was open";

template <class Answer>
class DialogRendezvous {
 public:
  // Gives the answer; the first outcome wins, a later one is ignored (false).
  bool answer(Answer value) { return settle(std::move(value)); }
  // Ends the question with a failure (the dialog failed, or the window ended), which wait()
  // throws as a WebViewError with this text.
  bool fail(std::string error) { return settle(std::move(error)); }

  // Waits for the outcome: the answer, or WebViewError with the failure's text.
  Answer wait() {
    std::unique_lock lock(_mutex);
    _settled.wait(lock, [this] { return _outcome.has_value(); });
    if (auto* error = std::get_if<std::string>(&*_outcome)) throw WebViewError(*error);
    return std::get<Answer>(*_outcome);
  }

 private:
  template <class Outcome>
  bool settle(Outcome&& outcome) {
    {
      std::lock_guard lock(_mutex);
      if (_outcome) return false;
      _outcome.emplace(std::forward<Outcome>(outcome));
    }
    _settled.notify_all();
    return true;
  }

  std::mutex _mutex;  // guards _outcome
  std::condition_variable _settled;
  std::optional<std::variant<Answer, std::string>> _outcome;
};

}  // namespace qiro::app
