#include "secure_random.hpp"

// windows.h comes first: the other Win32 headers rely on its definitions.
#include <windows.h>

#include <bcrypt.h>

#include <system_error>

namespace qiro::app {

void fill_secure_random(unsigned char* data, std::size_t size) {
  const NTSTATUS status =
      ::BCryptGenRandom(nullptr, data, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) {
    throw std::system_error(static_cast<int>(status), std::system_category(), "BCryptGenRandom");
  }
}

}  // namespace qiro::app
