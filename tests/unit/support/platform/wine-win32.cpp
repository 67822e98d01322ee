// Wine's ntdll exports wine_get_version; Windows' does not.
#include <windows.h>

#include "unit/support/wine.hpp"

namespace qiro::test {

bool running_under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace qiro::test
