#include "support/fake_window.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

namespace qiro::test {

void FakeWindow::evaluate_js(const std::string& script) {
  std::function<void(const std::string&)> failure;
  {
    std::lock_guard lock(mutex_);
    // Counted before the failure runs, so an evaluation that throws still shows in evaluations()
    // though its script never reaches scripts_.
    ++evaluations_;
    failure = failure_;
  }
  // Outside the lock: the failure may be anything a backend could throw.
  if (failure) failure(script);
  std::lock_guard lock(mutex_);
  scripts_.push_back(script);
  changed_.notify_all();
}

bool FakeWindow::has_closed_event() const {
  std::lock_guard lock(mutex_);
  return offers_closed_event_;
}

void FakeWindow::add_closed_handler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  // The throw comes before the push, so a refused handler is not counted and fire_closed will not
  // run it.
  if (closed_handler_refusal_) throw std::runtime_error(*closed_handler_refusal_);
  closed_handlers_.push_back(std::move(handler));
}

std::optional<bool> FakeWindow::closed_mark() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::optional<bool> FakeWindow::destroyed_mark() const {
  std::lock_guard lock(mutex_);
  return destroyed_;
}

std::optional<std::vector<const FakeWindow::Window*>> FakeWindow::open_windows() const {
  std::lock_guard lock(mutex_);
  if (open_list_failure_) throw std::runtime_error(*open_list_failure_);
  return open_;
}

std::optional<std::vector<std::string>> FakeWindow::create_file_dialog_impl(
    const std::vector<std::string>&, const std::string& title) {
  std::lock_guard lock(mutex_);
  dialog_title_ = title;
  return dialog_answer_;
}

std::optional<qiro::app::SaveTarget> FakeWindow::save_file_dialog_impl(
    const std::string&, const std::vector<std::string>&, const std::string& title) {
  std::lock_guard lock(mutex_);
  dialog_title_ = title;
  return save_answer_;
}

void FakeWindow::answer_save_dialogs_with(std::optional<qiro::app::SaveTarget> target) {
  std::lock_guard lock(mutex_);
  save_answer_ = std::move(target);
}

std::string FakeWindow::last_dialog_title() const {
  std::lock_guard lock(mutex_);
  return dialog_title_;
}

void FakeWindow::fail_evaluations_with(std::function<void()> failure) {
  std::function<void(const std::string&)> with_script;
  // An empty function must stay empty: wrapped in the lambda it would look set, and each
  // evaluation would then throw std::bad_function_call. The argument's exact type makes the call
  // below pick the other overload, which takes the lock.
  if (failure) with_script = [failure = std::move(failure)](const std::string&) { failure(); };
  fail_evaluations_with(std::move(with_script));
}

void FakeWindow::fail_evaluations_with(std::function<void(const std::string&)> failure) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(failure);
}

void FakeWindow::answer_file_dialogs_with(std::optional<std::vector<std::string>> paths) {
  std::lock_guard lock(mutex_);
  dialog_answer_ = std::move(paths);
}

bool FakeWindow::may_read_local_file(const std::string& path) const {
  std::lock_guard lock(mutex_);
  // Without a set every path is allowed, while an empty set allows none. Paths are compared as
  // exact strings, with no normalising.
  return !readable_files_ || readable_files_->contains(path);
}

void FakeWindow::allow_local_files(std::optional<std::set<std::string>> paths) {
  std::lock_guard lock(mutex_);
  readable_files_ = std::move(paths);
}

void FakeWindow::offer_closed_event(bool offered) {
  std::lock_guard lock(mutex_);
  offers_closed_event_ = offered;
}

void FakeWindow::refuse_closed_handlers(const std::string& reason) {
  std::lock_guard lock(mutex_);
  // No setter clears this again, so the refusal lasts as long as the window object.
  closed_handler_refusal_ = reason;
}

void FakeWindow::set_closed_mark(std::optional<bool> closed) {
  std::lock_guard lock(mutex_);
  closed_ = closed;
}

void FakeWindow::set_destroyed_mark(std::optional<bool> destroyed) {
  std::lock_guard lock(mutex_);
  destroyed_ = destroyed;
}

void FakeWindow::set_open_windows(std::optional<std::vector<const Window*>> open) {
  std::lock_guard lock(mutex_);
  open_ = std::move(open);
}

void FakeWindow::fail_open_window_list(const std::string& reason) {
  std::lock_guard lock(mutex_);
  open_list_failure_ = reason;
}

std::vector<std::string> FakeWindow::evaluated() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}

int FakeWindow::evaluations() const {
  std::lock_guard lock(mutex_);
  return evaluations_;
}

std::size_t FakeWindow::closed_handler_count() const {
  std::lock_guard lock(mutex_);
  return closed_handlers_.size();
}

void FakeWindow::fire_closed() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(mutex_);
    // Works on a copy, so a handler added while these run waits for the next call. The handlers
    // stay registered, and firing twice runs them twice.
    handlers = closed_handlers_;
  }
  // Outside the lock: a handler may call back into the window.
  for (auto& handler : handlers) handler();
}

std::vector<FakeWindow::Json> FakeWindow::notifications(const std::string& function) const {
  std::lock_guard lock(mutex_);
  return notifications_locked(function);
}

std::vector<FakeWindow::Json> FakeWindow::wait_notifications(const std::string& function,
                                                             std::size_t count,
                                                             std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate runs with the mutex held, hence the _locked variant. It is also checked before
  // the first wait, so calls recorded earlier count and a timeout still returns what has arrived.
  changed_.wait_for(lock, limit, [&] { return notifications_locked(function).size() >= count; });
  return notifications_locked(function);
}

// The caller must hold mutex_.
std::vector<FakeWindow::Json> FakeWindow::notifications_locked(const std::string& function) const {
  const std::string prefix = "window." + function + " && window." + function + "(";
  const std::string suffix = ");";
  std::vector<Json> arguments;
  for (const auto& script : scripts_) {
    if (!script.starts_with(prefix)) continue;
    if (!script.ends_with(suffix)) {
      ADD_FAILURE() << "a call of " << function << " that is not one statement: " << script;
      continue;
    }
    // With function "f" the prefix "window.f && window.f(" has 21 characters and the suffix 2, so
    // "window.f && window.f([1]);" with its 26 characters yields substr(21, 3), the text "[1]".
    // The prefix ends in "(" and cannot overlap the suffix, so the length never goes below zero.
    // Text that is not valid JSON makes parse throw.
    arguments.push_back(
        Json::parse(script.substr(prefix.size(), script.size() - prefix.size() - suffix.size())));
  }
  return arguments;
}

}  // namespace qiro::test
