#include "window/jsonrpc.hpp"

#include "json_text.hpp"

namespace qiro::app::jsonrpc {

Json error_message(const Json& id, int code, const std::string& message) {
  Json msg = Json::object();
  msg["jsonrpc"] = "2.0";
  msg["id"] = id;
  msg["error"] = Json{{"code", code}, {"message", message}};
  return msg;
}

std::string to_text(const Json& msg) {
  // The default strict handler would throw on invalid UTF-8 here.
  return msg.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string notification_text(const std::string& method, const std::string& key,
                              const std::string& value) {
  std::string out = R"({"jsonrpc":"2.0","method":)";
  // The library's writer, with to_text's settings, for the three strings.
  nlohmann::detail::serializer<Json> writer(
      nlohmann::detail::output_adapter<char, std::string>(out), ' ',
      Json::error_handler_t::replace);
  writer.dump(Json(method), false, false, 0);
  out += R"(,"params":{)";
  writer.dump(Json(key), false, false, 0);
  out += ':';
  writer.dump(Json(value), false, false, 0);
  out += "}}";
  return out;
}

Incoming read_message(std::string_view text) {
  Incoming in;
  // Checked before parsing, so an oversized text costs no parse; exactly MAX_REQUEST_BYTES still
  // passes.
  if (text.size() > MAX_REQUEST_BYTES) {
    in.reply = error_message(nullptr, PARSE_ERROR, "Parse error: request too long");
    return in;
  }
  // Outside input: parsed with the nesting limit, so a deeply nested text is refused.
  try {
    in.message = parse_json_text(text);
  } catch (const Json::exception& e) {
    in.reply = error_message(nullptr, PARSE_ERROR, std::string("Parse error: ") + e.what());
    return in;
  } catch (const JsonDepthError& e) {
    in.reply = error_message(nullptr, PARSE_ERROR, std::string("Parse error: ") + e.what());
    return in;
  }
  const Json& msg = in.message;
  if (!msg.is_object()) {
    in.reply =
        error_message(nullptr, INVALID_REQUEST, "Invalid Request: a message must be an object");
    return in;
  }
  // Presence counts, not value: with "id": null and a method the message is a request, answered
  // under a null id, not a notification.
  const bool has_id = msg.contains("id");
  // msg is const, and operator[] on a const object requires the key to exist, hence a contains
  // check before each lookup.
  in.id = has_id ? msg["id"] : Json(nullptr);
  if (!(in.id.is_null() || in.id.is_string() || in.id.is_number())) {
    in.id = nullptr;
    in.reply = error_message(nullptr, INVALID_REQUEST,
                             "Invalid Request: id must be a string, a number or null");
    return in;
  }
  if (!msg.contains("method")) {
    // {"id": 7, "result": 1} is a response, while {"result": 1} without an id gets the error
    // below, with a null id.
    if (has_id && (msg.contains("result") || msg.contains("error"))) {
      in.kind = Incoming::Kind::response;
    } else {
      in.reply = error_message(in.id, INVALID_REQUEST, "Invalid Request: no method");
    }
    return in;
  }
  const Json& method = msg["method"];
  if (!msg.contains("jsonrpc") || msg["jsonrpc"] != "2.0" || !method.is_string()) {
    // A notification gets no answer, not even an error.
    if (has_id) {
      in.reply = error_message(in.id, INVALID_REQUEST,
                               "Invalid Request: needs \"jsonrpc\": \"2.0\" and a method name");
    }
    return in;
  }
  in.method = method.get<std::string>();
  in.params = msg.contains("params") ? msg["params"] : Json(nullptr);
  in.kind = has_id ? Incoming::Kind::request : Incoming::Kind::notification;
  return in;
}

Json serve(const MethodHandler& handler, const Json& id, const std::string& method,
           const Json& params) {
  PageCallOutcome outcome = run_page_call(handler, method, params);
  if (!outcome.ok) return error_message(id, outcome.error_code, outcome.error_message);
  Json msg = Json::object();
  msg["jsonrpc"] = "2.0";
  msg["id"] = id;
  msg["result"] = std::move(outcome.result);
  return msg;
}

}  // namespace qiro::app::jsonrpc
