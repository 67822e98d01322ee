// Environment variables set or removed by a test, as the code under test reads them.
#pragma once

#include <string>

namespace qiro::test {

// Sets a variable. On Windows the C runtime cannot hold an empty value: an empty `value`
// removes the variable there, which the settings rules treat the same as empty.
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

}  // namespace qiro::test
