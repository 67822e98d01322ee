// The requests the headless window sends its client, the file dialogs: each waits in a
// rendezvous for the client's response or for the end of the input.
#include "window/rpc/core.hpp"

namespace qiro::app {
namespace {

using rpc::Json;
using rpc::logger;

// The text of the error a client answered a request of ours with.
std::string client_error_text(const Json& error) {
  return error.is_object() && error.contains("message") && error["message"].is_string()
             ? error["message"].get<std::string>()
             : error.dump();
}

}  // namespace

void RpcWindow::State::end_dialogs() {
  std::map<std::string, std::shared_ptr<DialogWait>> open;
  {
    std::lock_guard lock(mutex);
    input_ended = true;
    open.swap(dialogs);
  }
  changed.notify_all();
  for (auto& [id, wait] : open) wait->fail(DIALOG_WINDOW_CLOSED);
}

void RpcWindow::State::deliver_response(const Json& id, const Json& msg) {
  std::shared_ptr<DialogWait> wait;
  {
    std::lock_guard lock(mutex);
    auto it = id.is_string() ? dialogs.find(id.get<std::string>()) : dialogs.end();
    if (it == dialogs.end()) {
      logger()->warn("Ignoring a response to an unknown request: {}", id.dump());
      return;
    }
    wait = it->second;
    dialogs.erase(it);
  }
  wait->answer(msg);
}

Json RpcWindow::State::ask_client(const std::string& method, Json params) {
  auto wait = std::make_shared<DialogWait>();
  std::string id;
  {
    std::lock_guard lock(mutex);
    if (events->closed() || input_ended) throw WebViewError("The window is closed");
    id = "dialog-" + std::to_string(next_dialog++);
    dialogs[id] = wait;
  }
  Json request = Json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = id;
  request["method"] = method;
  request["params"] = std::move(params);
  if (!write(request)) {
    std::lock_guard lock(mutex);
    dialogs.erase(id);
    throw WebViewError("The client is gone");
  }

  Json response = wait->wait();
  if (response.contains("error")) {
    throw WebViewError("File dialog failed: " + client_error_text(response["error"]));
  }
  return response["result"];
}

std::optional<std::vector<std::string>> RpcWindow::create_file_dialog_impl(
    const std::vector<std::string>& file_types, const std::string& title) {
  Json params = Json::object();
  params["file_types"] = file_types;
  if (!title.empty()) params["title"] = title;
  const Json result = _state->ask_client("open_file_dialog", std::move(params));
  if (result.is_null()) return std::nullopt;
  if (!result.is_array())
    throw WebViewError("File dialog answered with something other than a list");
  std::vector<std::string> paths;
  for (const auto& path : result) {
    if (!path.is_string()) throw WebViewError("File dialog answered with a path that is not text");
    paths.push_back(path.get<std::string>());
  }
  return paths;
}

std::optional<SaveTarget> RpcWindow::save_file_dialog_impl(
    const std::string& default_name, const std::vector<std::string>& file_types,
    const std::string& title) {
  Json params = Json::object();
  params["default_name"] = default_name;
  params["file_types"] = file_types;
  if (!title.empty()) params["title"] = title;
  Json result = _state->ask_client("save_file_dialog", std::move(params));
  // A path, or a list of one path as the open dialog answers.
  if (result.is_array() && result.size() == 1) result = Json(result[0]);
  if (result.is_null()) return std::nullopt;
  if (!result.is_string() || result.get<std::string>().empty()) {
    throw WebViewError("Save dialog answered with something other than a path");
  }
  return SaveTarget{result.get<std::string>()};
}

}  // namespace qiro::app
