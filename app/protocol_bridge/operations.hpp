// The operation table: maps each page-callable operation name to a handler that takes JSON
// arguments (positional, or keyed by parameter name, missing ones taking the operation's
// defaults) and returns the operation's JSON value. One table serves every transport.
//
// Each area registers its own operations with a static registrar in its own file:
//   static const OperationRegistrar reg_set_role{"set_role", {{"role", nullptr}},
//       [](ProtocolBridge& b, const Args& a) { return b.set_role(a.get<int>(0)); }};
// A parameter {"name", nullptr} is required; {"name", value} defaults to value (use Json()
// for a null default).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "window/call_errors.hpp"

namespace qiro::app {

class ProtocolBridge;
using Json = nlohmann::ordered_json;

struct Param {
  Param(std::string param_name) : name(std::move(param_name)) {}
  Param(std::string param_name, std::nullptr_t) : name(std::move(param_name)) {}
  Param(std::string param_name, Json default_json)
      : name(std::move(param_name)), default_value(std::move(default_json)) {}
  Param(const char* param_name) : name(param_name) {}

  std::string name;
  std::optional<Json> default_value;  // nothing: the argument is required
};

// The arguments of one call, bound to the operation's parameters in declaration order.
class Args {
 public:
  Args(std::string operation, std::vector<std::string> names, std::vector<Json> values)
      : _operation(std::move(operation)), _names(std::move(names)), _values(std::move(values)) {}

  std::size_t size() const { return _values.size(); }
  const Json& raw(std::size_t i) const { return _values.at(i); }

  // The argument converted to T (int, std::int64_t, double, bool, std::string, a list of
  // texts as std::vector<std::string>, or Json).
  // Throws InvalidParams when the value does not have that type.
  template <class T>
  T get(std::size_t i) const;

  // As get<T>, with null giving nothing.
  template <class T>
  std::optional<T> get_optional(std::size_t i) const {
    if (raw(i).is_null()) return std::nullopt;
    return get<T>(i);
  }

  [[noreturn]] void fail(std::size_t i, std::string_view expected) const {
    throw InvalidParams("Invalid params for " + _operation + ": '" + _names.at(i) + "' must be " +
                        std::string(expected) + ", got " + raw(i).dump());
  }

 private:
  std::string _operation;
  std::vector<std::string> _names;
  std::vector<Json> _values;
};

template <class T>
T Args::get(std::size_t i) const {
  const Json& v = raw(i);
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) fail(i, "a boolean");
    return v.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) fail(i, "a string");
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    std::vector<std::string> texts;
    if (!v.is_array()) fail(i, "a list of strings");
    for (const Json& item : v) {
      if (!item.is_string()) fail(i, "a list of strings");
      texts.push_back(item.get<std::string>());
    }
    return texts;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) fail(i, "a number");
    return v.get<T>();
  } else if constexpr (std::is_integral_v<T>) {
    // Integral values only: a number with a fraction or outside T's range is refused.
    // Floats are taken only where every integer is exact (below 2^53).
    std::optional<std::int64_t> signed_value;
    std::optional<std::uint64_t> unsigned_value;
    if (v.is_number_unsigned()) {
      unsigned_value = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
      signed_value = v.get<std::int64_t>();
    } else if (v.is_number_float()) {
      double d = v.get<double>();
      if (!(std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9007199254740992.0)) {
        fail(i, "an integer");
      }
      signed_value = static_cast<std::int64_t>(d);
    } else {
      fail(i, "an integer");
    }
    if (signed_value && *signed_value >= 0)
      unsigned_value = static_cast<std::uint64_t>(*signed_value);
    if (unsigned_value) {
      if (*unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return static_cast<T>(*unsigned_value);
      }
    } else if constexpr (std::is_signed_v<T>) {
      if (*signed_value >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
        return static_cast<T>(*signed_value);
      }
    }
    fail(i, "an integer in range");
  } else {
    static_assert(!sizeof(T), "unsupported argument type");
  }
}

using Handler = std::function<Json(ProtocolBridge&, const Args&)>;

struct Operation {
  std::string name;
  std::vector<Param> params;
  Handler handler;
};

class OperationTable {
 public:
  static OperationTable& instance();

  // Adds an operation; a name already present is a programming error (std::logic_error).
  void add(Operation op);
  const Operation* find(std::string_view name) const;
  std::vector<std::string> names() const;

  // Binds params (array, object, or null/absent for none) to the operation's parameters.
  // Throws InvalidParams for too many arguments, an unknown key or a missing required one.
  static Args bind(const Operation& op, const Json& params);

  // Looks the operation up, binds its arguments and runs it. Throws UnknownOperation or
  // InvalidParams; whatever the handler throws passes through.
  Json call(ProtocolBridge& bridge, std::string_view name, const Json& params) const;

 private:
  OperationTable() = default;
  std::vector<Operation> _operations;  // written only during static initialisation
};

struct OperationRegistrar {
  OperationRegistrar(std::string name, std::vector<Param> params, Handler handler) {
    OperationTable::instance().add({std::move(name), std::move(params), std::move(handler)});
  }
};

}  // namespace qiro::app
