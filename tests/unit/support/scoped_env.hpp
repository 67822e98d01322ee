// Sets (or unsets) environment variables for one test and puts back what was there before,
// so that a test changing HOME or DISPLAY leaves the rest of its binary untouched.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "unit/support/environment.hpp"

namespace qiro::test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        set_env(it->first, *it->second);
      } else {
        unset_env(it->first);
      }
    }
  }

  // Sets the variable; nothing unsets it.
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      set_env(name, *value);
    } else {
      unset_env(name);
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace qiro::test
