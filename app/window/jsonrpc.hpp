// JSON-RPC 2.0 handling shared by the transports that serve page calls as JSON-RPC (the
// headless line transport and the browser's POST /rpc): reading one message, and answering
// one request through the operation table with the agreed error codes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "window/page_call.hpp"

namespace qiro::app::jsonrpc {

using Json = nlohmann::ordered_json;

// Runs one request (page_call.hpp): UnknownOperation / InvalidParams become the matching
// JSON-RPC errors, any other exception an internal error.
using qiro::app::MethodHandler;

// The error codes the transports answer with.
constexpr int PARSE_ERROR = -32700;
constexpr int INVALID_REQUEST = -32600;
constexpr int METHOD_NOT_FOUND = PageCallOutcome::METHOD_NOT_FOUND;
constexpr int INVALID_PARAMS = PageCallOutcome::INVALID_PARAMS;
constexpr int INTERNAL_ERROR = PageCallOutcome::INTERNAL_ERROR;
// Too many calls at once: the call pool refused this one; the client may try again.
constexpr int SERVER_BUSY = -32000;

// Largest accepted request text; a longer one is answered as a parse error.
constexpr std::size_t MAX_REQUEST_BYTES = 16 * 1024 * 1024;

Json error_message(const Json& id, int code, const std::string& message);

// The message as one line of text, without a line break. Invalid UTF-8 in a text (say, a
// unit's host name) is replaced rather than failing the whole message.
std::string to_text(const Json& msg);

// The notification {"jsonrpc": "2.0", "method": method, "params": {key: value}} exactly as
// to_text writes it, written without building the message first (a window notifies once per
// firmware chunk).
std::string notification_text(const std::string& method, const std::string& key,
                              const std::string& value);

// One incoming message, classified.
struct Incoming {
  enum class Kind {
    request,       // has an id and a method: answer it with serve()
    notification,  // a method without id
    response,      // an answer to a request of ours: id plus result or error
    invalid,       // answer with `reply` when it is not null, else drop silently
  };
  Kind kind = Kind::invalid;
  Json id;  // null when absent
  std::string method;
  Json params;   // null when absent
  Json message;  // the whole parsed message (responses keep their result or error here)
  Json reply;    // the error answer for an invalid message; null when none is due
};

Incoming read_message(std::string_view text);

// Answers one request: the handler's value as "result", or the error its failure maps to
// (page_call.hpp).
Json serve(const MethodHandler& handler, const Json& id, const std::string& method,
           const Json& params);

}  // namespace qiro::app::jsonrpc
