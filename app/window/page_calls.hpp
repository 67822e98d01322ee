// PageCall: a call of one of the page's global functions, read back from the script text
// that the bridge evaluates in the page. The browser window sends these calls to the page as
// events instead of script, so the page never evaluates text it is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qiro::app {

struct PageCall {
  std::string function;                            // one of PAGE_FUNCTIONS
  std::optional<nlohmann::ordered_json> argument;  // absent for a call without argument

  bool operator==(const PageCall&) const = default;
};

// The page functions the system calls.
inline const std::vector<std::string> PAGE_FUNCTIONS{
    "startApp",      "scanDevices",      "onLogMessage",  "onRestartComplete",
    "onOtaProgress", "onDiscoveryFlood", "onEventsMissed", "onBatchProgress"};

// Reads a script made only of guarded page-function calls, each written as
// "window.NAME && window.NAME(ARG);" with ARG empty or one JSON text (only the last call may
// have one), separated by white space. Anything else, or a function outside PAGE_FUNCTIONS,
// gives nothing.
std::optional<std::vector<PageCall>> page_calls_from_script(std::string_view script);

// The calls as the elements of a JSON array, {"function": NAME, "argument": ARG} each (no
// "argument" for a call without one), comma-separated and without the brackets, so that the
// texts of many scripts join into one array by commas alone. ASCII only, whatever text the
// arguments carry (invalid UTF-8 replaced).
std::string page_calls_json_elements(const std::vector<PageCall>& calls);

}  // namespace qiro::app
