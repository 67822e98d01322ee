// The script bridge: window.qiroBridge in the page, its calls run on the pool and answered
// on the GTK thread, and the scripts the bridge evaluates, batched onto the loop.
#include "window/gtk/core.hpp"

#include "json_text.hpp"
#include "window/page_calls.hpp"

namespace qiro::app::gtk {

// The name of the script message channel behind window.qiroBridge.
const char* const BRIDGE_CHANNEL = "qiroBridge";

// Pages may post calls this large at most. The largest call the page makes is Copy of its
// whole log: 20,000 lines of up to 4 KiB each with their times, room left for escapes.
constexpr std::size_t MAX_CALL_BYTES = 128 * 1024 * 1024;
// The script that gives the page window.qiroBridge: one method per operation, each posting
// {method, params} on the reply channel and returning the promise of its answer. The answer
// comes as JSON text, which the page reads itself: handing WebKit the answer as a value made
// it copy the value object by object between the processes, which for a scan of 1,000 units
// held the window's thread for 70 ms and the page's for as long.
std::string bridge_script(const std::vector<std::string>& operations) {
  Json names = operations;
  return "(() => {\n"
         "  const channel = window.webkit.messageHandlers." +
         std::string(BRIDGE_CHANNEL) +
         ";\n"
         "  const bridge = { transport: 'webview' };\n"
         "  for (const name of " +
         names.dump() +
         ") {\n"
         "    bridge[name] = (...params) =>\n"
         "      channel.postMessage({ method: name, params }).then((text) => JSON.parse(text));\n"
         "  }\n"
         "  Object.defineProperty(window, 'qiroBridge', { value: Object.freeze(bridge) });\n"
         "})();\n";
}

struct Evaluation {
  Window::EvaluationDone on_done;
};

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Evaluation> done(static_cast<Evaluation*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr) g_object_unref(value);
  std::optional<std::string> failure;
  if (error != nullptr) {
    failure = error->message;
    g_error_free(error);
  }
  if (done->on_done) {
    done->on_done(failure);
  } else if (failure) {
    logger()->debug("Script evaluation failed in the page: {}", *failure);
  }
}

void evaluate(WebKitWebView* view, const std::string& script, Window::EvaluationDone on_done) {
  // A script whose last expression is a promise has no result WebKit can hand back;
  // ending on void 0 keeps such scripts from being reported as failures.
  const std::string text = script + "\n;void 0";
  webkit_web_view_evaluate_javascript(view, text.c_str(), -1, nullptr, nullptr, nullptr,
                                      on_evaluated, new Evaluation{std::move(on_done)});
}

// The one function every batch of page-function calls runs through: the calls travel as its
// argument (JSON text), not as script text. A script evaluated per batch is new source each
// time, and WebKit keeps what it compiled of each source for a while: under a flood of log
// lines that grew the web process by hundreds of MiB a minute, and each batch cost a parse of
// its whole text as code. This source never changes, so it is compiled once. Each call runs in
// its own try block so that one failing does not stop the others.
constexpr const char* PAGE_CALLS_FUNCTION =
    "for (const c of JSON.parse(calls)) {\n"
    "  try {\n"
    "    const f = window[c.function];\n"
    "    if (f) { if ('argument' in c) f.call(window, c.argument); else f.call(window); }\n"
    "  } catch (e) { console.error(e); }\n"
    "}";

void on_page_functions_called(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                         result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) {
    logger()->debug("Page function calls failed in the page: {}", error->message);
    g_error_free(error);
  }
}

// `elements`: the calls as JSON array elements (ASCII only: a GVariant string must be valid
// UTF-8, whatever a unit sent).
void call_page_functions(WebKitWebView* view, const std::string& elements) {
  const std::string text = "[" + elements + "]";
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "calls", g_variant_new_string(text.c_str()));
  webkit_web_view_call_async_javascript_function(view, PAGE_CALLS_FUNCTION, -1,
                                                 g_variant_dict_end(&arguments), nullptr, nullptr,
                                                 nullptr, on_page_functions_called, nullptr);
}

void drain_scripts(const std::shared_ptr<Core>& core) {
  std::vector<Core::PendingScript> batch;
  {
    std::lock_guard lock(core->mutex);
    batch.swap(core->pending_scripts);
    core->drain_scheduled = false;
    core->last_drain = std::chrono::steady_clock::now();
  }
  // Notifications (scripts nobody waits for) that arrive together run together: a run of
  // page-function calls as one call of PAGE_CALLS_FUNCTION, a run of other scripts as one
  // script, each in its own try block. A script with a waiter runs alone. WebKit runs the
  // evaluations in the order they were asked for, so everything keeps its place.
  std::string calls;  // JSON array elements
  std::string together;
  auto flush = [&] {
    if (core->view == nullptr) return;
    if (!calls.empty()) call_page_functions(core->view, calls);
    if (!together.empty()) evaluate(core->view, together, {});
    calls.clear();
    together.clear();
  };
  for (auto& item : batch) {
    if (core->view == nullptr) {
      if (item.on_done) item.on_done(std::string("The window is closed"));
      continue;
    }
    if (item.on_done) {
      flush();
      evaluate(core->view, item.script, std::move(item.on_done));
      continue;
    }
    if (item.page_calls) {
      if (!together.empty()) flush();
      if (!calls.empty()) calls += ',';
      calls += *item.page_calls;
    } else {
      if (!calls.empty()) flush();
      together += "try {\n" + item.script + "\n} catch (e) { console.error(e); }\n";
    }
  }
  flush();
}

// A finished call's answer as the page receives it: the JSON text of its result (written on
// the pool's thread), or the error message the page's promise rejects with.
struct PageAnswer {
  bool ok = false;
  std::string text;
};

PageAnswer answer_of(const PageCallOutcome& outcome) {
  if (!outcome.ok) return {false, outcome.error_message};
  return {true, outcome.result.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

// Hands a finished call's answer back to the page, on the GTK thread.
void reply_to_page(WebKitScriptMessageReply* reply, JSCContext* context,
                   const PageAnswer& answer) {
  if (answer.ok) {
    JSCValue* value = jsc_value_new_string(context, answer.text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply, answer.text.c_str());
  }
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto core = static_cast<Core*>(data)->shared_from_this();
  // Only our own page may call: the view never shows another document (see on_decide_policy),
  // and this guards against a message racing a navigation.
  const char* current = core->view != nullptr ? webkit_web_view_get_uri(core->view) : nullptr;
  if (current == nullptr || without_fragment(current) != without_fragment(core->page_uri)) {
    webkit_script_message_reply_return_error_message(reply,
                                                     "Calls are accepted from the page only");
    return TRUE;
  }

  std::string method;
  Json params;
  {
    char* text = jsc_value_to_json(value, 0);
    const std::string json = text != nullptr ? text : "";
    g_free(text);
    Json call;
    try {
      call = parse_json_text(json, MAX_JSON_DEPTH, MAX_CALL_BYTES);
    } catch (const std::exception&) {
      // Malformed, too large or nested too deeply: refused below like any other bad call.
    }
    if (!call.is_object() || !call.contains("method") || !call["method"].is_string()) {
      webkit_script_message_reply_return_error_message(
          reply, "A call must be an object with a method name and its arguments");
      return TRUE;
    }
    method = call["method"].get<std::string>();
    params = call.contains("params") ? call["params"] : Json(nullptr);
  }

  webkit_script_message_reply_ref(reply);
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  auto task = [core, reply, context, method = std::move(method), params = std::move(params)] {
    auto answer =
        std::make_shared<PageAnswer>(answer_of(run_page_call(core->handler, method, params)));
    dispatch([reply, context, answer] {
      reply_to_page(reply, context, *answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  };
  if (!core->pool || !core->pool->try_submit(std::move(task))) {
    webkit_script_message_reply_return_error_message(reply,
                                                     "Busy: too many calls are waiting, try again");
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  return TRUE;
}

}  // namespace qiro::app::gtk
