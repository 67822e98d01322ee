// Saving text the page made (a log, a table, a configuration backup): the save dialog, and
// the write of the text to the file the user chose there. The page may have written only a
// path the window's save dialog returned in this run, so neither a page from the network
// nor a script can replace any other file of the user's.
#include <filesystem>
#include <system_error>

#include "protocol_bridge/api_result.hpp"
#include "protocol_bridge/operations.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "protocol_bridge/settings_file.hpp"
#include "window/utf8_path.hpp"

namespace qiro::app {
namespace {

namespace fs = std::filesystem;

// A free sibling of `path` to write before the rename: hidden, named after the file, and
// numbered past any left behind by an earlier write that broke off.
fs::path free_temp_path(const fs::path& path) {
  const std::string name = utf8_from_path(path.filename());
  for (int n = 1;; ++n) {
    fs::path temp =
        path.parent_path() / path_from_utf8("." + name + "." + std::to_string(n) + ".tmp");
    std::error_code ignored;
    if (!fs::exists(fs::symlink_status(temp, ignored)) || n >= 1000) return temp;
  }
}

}  // namespace

Json ProtocolBridge::save_file_dialog(const std::string& default_name,
                                      const std::vector<std::string>& file_types,
                                      const std::string& title) {
  const auto window = _window.load();
  if (!window || _window_closed.load()) return api_error(501, "Window not initialized");
  try {
    const auto target = window->save_file_dialog(default_name, file_types, title);
    if (!target) {
      Json cancelled = Json::object();
      cancelled["success"] = false;
      cancelled["cancelled"] = true;
      return cancelled;
    }
    if (!target->path) return ok({{"download", true}});
    return ok({{"file_path", *target->path},
               {"file_name", utf8_from_path(path_from_utf8(*target->path).filename())}});
  } catch (const std::exception& e) {
    return api_error(508, std::string("Error choosing where to save: ") + e.what());
  }
}

Json ProtocolBridge::write_text_file(const std::string& file_path, const std::string& text) {
  const auto window = _window.load();
  if (!window || !window->may_write_local_file(file_path)) {
    return api_error(509, "Not a file chosen in the save dialog: " + file_path);
  }
  const fs::path path = path_from_utf8(file_path);
  const fs::path temp = free_temp_path(path);
  try {
    replace_file_with_text(path, temp, text);
  } catch (const std::system_error& e) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return api_error(509, "Could not save " + file_path + ": " + e.code().message());
  }
  return ok({{"file_path", file_path}, {"bytes", text.size()}});
}

namespace {

const OperationRegistrar reg_save_file_dialog{
    "save_file_dialog",
    {{"default_name", Json("")}, {"file_types", Json::array()}, {"title", Json()}},
    [](ProtocolBridge& b, const Args& a) {
      const Json types = a.get<Json>(1);
      std::vector<std::string> file_types;
      if (!types.is_array()) a.fail(1, "a list of texts");
      for (const auto& type : types) {
        if (!type.is_string()) a.fail(1, "a list of texts");
        file_types.push_back(type.get<std::string>());
      }
      return b.save_file_dialog(a.get<std::string>(0), file_types,
                                a.get_optional<std::string>(2).value_or(""));
    }};

const OperationRegistrar reg_write_text_file{"write_text_file",
                                             {{"file_path", nullptr}, {"text", nullptr}},
                                             [](ProtocolBridge& b, const Args& a) {
                                               return b.write_text_file(a.get<std::string>(0),
                                                                        a.get<std::string>(1));
                                             }};

}  // namespace
}  // namespace qiro::app
