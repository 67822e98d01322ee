/*
 * Keeps the callable operations by name and runs one on request. A call looks up the entry, binds
 * the JSON parameters to its declared ones and passes the result to the handler with the bridge.
 * Names are unique because adding a taken one throws.
 */
#include "protocol_bridge/operations.hpp"

#include <algorithm>

namespace qiro::app {

// Built on first use, so code running during static initialisation of another source file already
// finds a working table.
OperationTable& OperationTable::instance() {
  static OperationTable table;
  return table;
}

void OperationTable::add(Operation op) {
  if (find(op.name) != nullptr) throw std::logic_error("Operation registered twice: " + op.name);
  _operations.push_back(std::move(op));
}

const Operation* OperationTable::find(std::string_view name) const {
  auto it = std::find_if(_operations.begin(), _operations.end(),
                         [&](const Operation& op) { return op.name == name; });
  return it == _operations.end() ? nullptr : &*it;
}

std::vector<std::string> OperationTable::names() const {
  std::vector<std::string> result;
  for (const auto& op : _operations) result.push_back(op.name);
  return result;
}

Args OperationTable::bind(const Operation& op, const Json& params) {
  const std::size_t n = op.params.size();
  std::vector<std::optional<Json>> given(n);
  if (params.is_array()) {
    if (params.size() > n) {
      throw InvalidParams("Invalid params for " + op.name + ": takes at most " + std::to_string(n) +
                          " arguments, got " + std::to_string(params.size()));
    }
    // A short array leaves the later slots empty: with two parameters, [5] fills only slot 0.
    for (std::size_t i = 0; i < params.size(); ++i) given[i] = params[i];
  } else if (params.is_object()) {
    for (const auto& [key, value] : params.items()) {
      auto it = std::find_if(op.params.begin(), op.params.end(),
                             [&](const Param& p) { return p.name == key; });
      if (it == op.params.end()) {
        throw InvalidParams("Invalid params for " + op.name + ": unknown parameter '" + key + "'");
      }
      given[static_cast<std::size_t>(it - op.params.begin())] = value;
    }
  } else if (!params.is_null()) {
    // Null params get past this check and count as no arguments.
    throw InvalidParams("Invalid params for " + op.name + ": params must be an array or an object");
  }

  std::vector<std::string> names;
  std::vector<Json> values;
  for (std::size_t i = 0; i < n; ++i) {
    const Param& p = op.params[i];
    names.push_back(p.name);
    // An explicit JSON null fills its slot, so the default does not replace it.
    if (given[i]) {
      values.push_back(std::move(*given[i]));
    } else if (p.default_value) {
      values.push_back(*p.default_value);
    } else {
      throw InvalidParams("Invalid params for " + op.name + ": missing required parameter '" +
                          p.name + "'");
    }
  }
  return Args(op.name, std::move(names), std::move(values));
}

Json OperationTable::call(ProtocolBridge& bridge, std::string_view name, const Json& params) const {
  const Operation* op = find(name);
  if (op == nullptr) throw UnknownOperation("Method not found: " + std::string(name));
  // Binding finishes first, so bad parameters throw before the handler runs.
  return op->handler(bridge, bind(*op, params));
}

}  // namespace qiro::app
