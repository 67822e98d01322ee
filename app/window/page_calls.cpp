#include "window/page_calls.hpp"

#include <cctype>

namespace qiro::app {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trim_front(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim_back(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool take(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// The page function whose name starts `s`, taken off it.
std::optional<std::string> take_function(std::string_view& s) {
  for (const auto& name : PAGE_FUNCTIONS) {
    std::string_view rest = s;
    if (!take(rest, name)) continue;
    // The name must end here: "startAppX" is another function.
    if (!rest.empty() && (std::isalnum(static_cast<unsigned char>(rest.front())) ||
                          rest.front() == '_' || rest.front() == '$')) {
      continue;
    }
    s = rest;
    return name;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<PageCall>> page_calls_from_script(std::string_view script) {
  std::vector<PageCall> calls;
  std::string_view rest = trim_back(script);
  for (;;) {
    rest = trim_front(rest);
    if (rest.empty()) break;
    if (!take(rest, "window.")) return std::nullopt;
    auto name = take_function(rest);
    if (!name) return std::nullopt;
    if (!take(rest, " && window.") || !take(rest, *name) || !take(rest, "(")) return std::nullopt;
    if (take(rest, ");")) {
      calls.push_back({*name, std::nullopt});
      continue;
    }
    // A call with an argument ends the script: the argument is everything up to the final
    // ");", and it must be one JSON text, so no further statement can hide inside it.
    if (rest.size() < 2 || rest.substr(rest.size() - 2) != ");") return std::nullopt;
    const std::string_view argument = rest.substr(0, rest.size() - 2);
    auto value = nlohmann::ordered_json::parse(argument, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    calls.push_back({*name, std::move(value)});
    break;
  }
  if (calls.empty()) return std::nullopt;
  return calls;
}

std::string page_calls_json_elements(const std::vector<PageCall>& calls) {
  std::string out;
  for (const auto& call : calls) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["function"] = call.function;
    if (call.argument) entry["argument"] = *call.argument;
    if (!out.empty()) out += ',';
    out += entry.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  }
  return out;
}

}  // namespace qiro::app
