// Windows: through the C runtime's wide environment, which _wgetenv reads, with UTF-8 names
// and values converted.
#include <stdlib.h>
#include <windows.h>

#include "qiro/wide_text.hpp"
#include "unit/support/environment.hpp"

namespace qiro::test {

using qiro::wide_from_utf8;

void set_env(const std::string& name, const std::string& value) {
  ::_wputenv_s(wide_from_utf8(name).c_str(), wide_from_utf8(value).c_str());
}

void unset_env(const std::string& name) {
  ::_wputenv_s(wide_from_utf8(name).c_str(), L"");
}

}  // namespace qiro::test
