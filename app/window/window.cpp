/*
 * Records, under a mutex, the paths the save dialog returns and checks later writes against them.
 */
#include "window/window.hpp"

namespace qiro::app {

std::optional<SaveTarget> Window::save_file_dialog(const std::string& default_name,
                                                   const std::vector<std::string>& file_types,
                                                   const std::string& title) {
  auto target = save_file_dialog_impl(default_name, file_types, title);
  if (target && target->path) {
    std::lock_guard lock(_saved_mutex);
    _save_paths.insert(*target->path);
  }
  return target;
}

bool Window::may_write_local_file(const std::string& path) const {
  std::lock_guard lock(_saved_mutex);
  // Compares the exact text, so another spelling of a recorded path gives false.
  return _save_paths.contains(path);
}

}  // namespace qiro::app
