/*
 * Calls the handler once and turns the exceptions caught here into an error code and message, so
 * callers can branch on ok.
 */
#include "window/page_call.hpp"

#include <stdexcept>

#include "log.hpp"
#include "window/call_errors.hpp"

namespace qiro::app {

PageCallOutcome run_page_call(const MethodHandler& handler, const std::string& method,
                              const nlohmann::ordered_json& params) {
  PageCallOutcome out;
  auto fail = [&out](int code, std::string message) {
    out.error_code = code;
    out.error_message = std::move(message);
    return out;
  };
  // Catch clauses are tried in order, so std::exception must stay last or it would also take
  // std::invalid_argument.
  try {
    out.result = handler(method, params);
    // Set only once the handler has returned; a throw leaves ok false and result null.
    out.ok = true;
    return out;
  } catch (const UnknownOperation&) {
    return fail(PageCallOutcome::METHOD_NOT_FOUND, "Method not found: " + method);
  } catch (const InvalidParams& e) {
    return fail(PageCallOutcome::INVALID_PARAMS, e.what());
  } catch (const std::invalid_argument& e) {
    // An argument the operation itself refused (a scan port outside 0..65535).
    return fail(PageCallOutcome::INVALID_PARAMS, std::string("Invalid params: ") + e.what());
  } catch (const std::exception& e) {
    // Only this branch logs; the failures above are just reported to the caller.
    module_logger("window")->warn("Operation {} failed: {}", method, e.what());
    return fail(PageCallOutcome::INTERNAL_ERROR, std::string("Internal error: ") + e.what());
  }
}

}  // namespace qiro::app
