// The file dialog of the browser window: the page is asked to show its own, and answers with
// an upload of the chosen file (POST /upload) or a cancel. The uploaded files are the only
// local files the window lets the page have read.
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "platform/utf8_path.hpp"
#include "qiro/utf8.hpp"
#include "window/browser/core.hpp"
#include "window/file_types.hpp"

namespace qiro::app {
namespace {

using browser::Json;
using browser::refuse;
using browser::sse_event;

constexpr std::size_t MAX_FILE_NAME_BYTES = 200;

// A file name from the page made safe to create: its last path part, without control
// characters, characters that file systems refuse or broken UTF-8 (each becomes "_"), and
// cut to its limit between characters.
std::string safe_file_name(const std::string& name) {
  std::string_view base = name;
  if (auto slash = base.find_last_of("/\\"); slash != std::string_view::npos) {
    base.remove_prefix(slash + 1);
  }
  std::string safe;
  for (std::size_t pos = 0; pos < base.size();) {
    const qiro::Utf8Sequence seq = qiro::utf8_sequence_at(base, pos);
    std::string_view piece = base.substr(pos, seq.length);
    pos += seq.length;
    const auto u = static_cast<unsigned char>(piece.front());
    if (!seq.valid || u < 0x20 || u == 0x7F ||
        (piece.size() == 1 &&
         std::string_view("<>:\"|?*").find(piece.front()) != std::string_view::npos)) {
      piece = "_";
    }
    if (safe.size() + piece.size() > MAX_FILE_NAME_BYTES) break;
    safe += piece;
  }
  if (safe.empty() || safe == "." || safe == "..") safe = "firmware.gbl";
  return safe;
}

// The extensions of the dialog's filters as an accept list for a file input: "GBL Firmware
// (*.gbl;*.bin)" gives ".gbl,.bin"; "*.*" accepts everything and adds nothing.
std::string accept_list(const std::vector<std::string>& file_types) {
  std::string accept;
  for (const auto& type : file_types) {
    for (const auto& pattern : file_type_patterns(type)) {
      if (pattern.rfind("*.", 0) != 0 || pattern == "*.*") continue;
      if (!accept.empty()) accept += ',';
      accept += pattern.substr(1);
    }
  }
  return accept;
}

}  // namespace

void BrowserWindow::State::answer_dialog(const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& content) {
  const std::string id = req.get_param_value("dialog");
  std::shared_ptr<Dialog> dialog;
  std::uint64_t upload = 0;
  {
    std::lock_guard lock(mutex);
    auto it = dialogs.find(id);
    if (it == dialogs.end()) {
      refuse(res, 404, "Not Found: no such file dialog");
      return;
    }
    dialog = it->second;
    if (dialog->receiving) {
      refuse(res, 409, "Conflict: the file dialog is being answered");
      return;
    }
    if (req.has_param("cancel") || req.has_param("error")) {
      if (req.has_param("error")) {
        dialog->outcome.fail("File dialog failed: " + req.get_param_value("error").substr(0, 500));
      } else {
        dialog->outcome.answer(std::nullopt);
      }
      dialogs.erase(it);
      res.status = 204;
      return;
    }
    dialog->receiving = true;
    upload = next_upload++;
  }

  // Each upload gets a folder of its own, so the page's file name can be kept as it is.
  const std::string name = safe_file_name(req.get_param_value("name"));
  std::optional<std::vector<std::string>> paths;
  std::optional<std::string> failure;
  try {
    const auto folder = upload_dir / ("upload-" + std::to_string(upload));
    std::filesystem::create_directory(folder);
    const auto path = folder / path_from_utf8(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create " + path.string());
    const bool received = content([&](const char* data, std::size_t size) {
      out.write(data, static_cast<std::streamsize>(size));
      return static_cast<bool>(out);
    });
    out.close();
    if (!received || !out) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
      throw std::runtime_error(received ? "cannot write the file" : "the upload broke off");
    }
    paths = std::vector<std::string>{utf8_from_path(path)};
  } catch (const std::exception& e) {
    failure = std::string("Receiving the file failed: ") + e.what();
  }
  {
    std::lock_guard lock(mutex);
    dialog->receiving = false;
    dialogs.erase(id);
    if (paths) uploaded.insert(paths->begin(), paths->end());
  }
  if (failure) {
    dialog->outcome.fail("File dialog failed: " + *failure);
  } else {
    dialog->outcome.answer(paths);
  }
  if (failure) {
    refuse(res, 500, *failure);
  } else {
    res.status = 204;
  }
}

std::optional<std::vector<std::string>> BrowserWindow::create_file_dialog_impl(
    const std::vector<std::string>& file_types, const std::string&) {
  State& s = *_state;
  auto dialog = std::make_shared<State::Dialog>();
  std::unique_lock lock(s.mutex);
  if (s.stop) throw WebViewError("The window is closed");
  if (s.streams.empty()) throw WebViewError("No page is open to show the file dialog");
  const std::string id = "dialog-" + std::to_string(s.next_dialog++);
  Json request = Json::object();
  request["id"] = id;
  request["file_types"] = file_types;
  request["accept"] = accept_list(file_types);
  request["max_bytes"] = s.browser.max_upload_bytes;
  for (const auto& [stream_id, stream] : s.streams) dialog->shown_on.insert(stream_id);
  s.dialogs[id] = dialog;
  s.queue_event({sse_event("file_dialog", request), false, false}, std::nullopt);
  s.changed.notify_all();

  lock.unlock();
  return dialog->outcome.wait();
}

bool BrowserWindow::may_read_local_file(const std::string& path) const {
  std::lock_guard lock(_state->mutex);
  return _state->uploaded.contains(path);
}

}  // namespace qiro::app
