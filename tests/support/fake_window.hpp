// FakeWindow: a Window for tests. It records every script the bridge has evaluated in the page
// and behaves as a test sets it up: evaluations that fail, file dialogs answered with chosen
// paths, save dialogs answered with a target, a closed event that is not offered or refused, closed/destroyed marks and the
// facility's open-window list. The bridge's threads and the test may use it at the same time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "window/window.hpp"

namespace qiro::test {

class FakeWindow : public qiro::app::Window {
 public:
  using Json = nlohmann::ordered_json;
  using Window = qiro::app::Window;

  void evaluate_js(const std::string& script) override;
  bool has_closed_event() const override;
  void add_closed_handler(std::function<void()> handler) override;
  void add_loaded_handler(std::function<void()>) override {}
  std::optional<bool> closed_mark() const override;
  std::optional<bool> destroyed_mark() const override;
  std::optional<std::vector<const Window*>> open_windows() const override;
  int run(bool) override { return 0; }
  bool may_read_local_file(const std::string& path) const override;

  // Each evaluation first runs `failure` (with the script, in the second form); what it
  // throws is the evaluation's failure, and the script is then not recorded. An empty
  // function lets evaluations succeed again.
  void fail_evaluations_with(std::function<void()> failure);
  void fail_evaluations_with(std::function<void(const std::string& script)> failure);
  // What every file dialog answers: the chosen paths, or nothing for a cancelled dialog
  // (the default).
  void answer_file_dialogs_with(std::optional<std::vector<std::string>> paths);
  // What every save dialog answers: a target, or nothing for a cancelled dialog (the
  // default); the title it was last shown with.
  void answer_save_dialogs_with(std::optional<qiro::app::SaveTarget> target);
  std::string last_dialog_title() const;
  // The local files the page may have read: every one (the default) or only these.
  void allow_local_files(std::optional<std::set<std::string>> paths);
  void offer_closed_event(bool offered);
  // add_closed_handler throws std::runtime_error(reason).
  void refuse_closed_handlers(const std::string& reason);
  void set_closed_mark(std::optional<bool> closed);
  void set_destroyed_mark(std::optional<bool> destroyed);
  void set_open_windows(std::optional<std::vector<const Window*>> open);
  // open_windows throws std::runtime_error(reason).
  void fail_open_window_list(const std::string& reason);

  // The scripts evaluated without failure, in order.
  std::vector<std::string> evaluated() const;
  // Every evaluation asked for, failed ones included.
  int evaluations() const;
  std::size_t closed_handler_count() const;
  // Runs every closed handler added so far, as the window's closing would.
  void fire_closed();

  // The arguments of the page-function calls "window.F && window.F(<JSON>);" for this
  // function F among the evaluated scripts, in order.
  std::vector<Json> notifications(const std::string& function) const;
  // Waits until at least `count` of them have been evaluated or `limit` has passed, and
  // returns all of them.
  std::vector<Json> wait_notifications(const std::string& function, std::size_t count,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10));

 protected:
  std::optional<std::vector<std::string>> create_file_dialog_impl(
      const std::vector<std::string>& file_types, const std::string& title) override;
  std::optional<qiro::app::SaveTarget> save_file_dialog_impl(
      const std::string& default_name, const std::vector<std::string>& file_types,
      const std::string& title) override;

 private:
  std::vector<Json> notifications_locked(const std::string& function) const;

  mutable std::mutex mutex_;  // guards every member below
  std::condition_variable changed_;
  std::vector<std::string> scripts_;
  int evaluations_ = 0;
  std::function<void(const std::string&)> failure_;
  std::optional<std::vector<std::string>> dialog_answer_;
  std::optional<qiro::app::SaveTarget> save_answer_;
  std::string dialog_title_;
  std::optional<std::set<std::string>> readable_files_;
  bool offers_closed_event_ = true;
  std::optional<std::string> closed_handler_refusal_;
  std::vector<std::function<void()>> closed_handlers_;
  std::optional<bool> closed_;
  std::optional<bool> destroyed_;
  std::optional<std::vector<const Window*>> open_;
  std::optional<std::string> open_list_failure_;
};

}  // namespace qiro::test
