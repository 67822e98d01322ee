/*
 * Fills a buffer from the system's generator in pieces, and throws as soon as one piece fails.
 */
#include "secure_random.hpp"

#include <unistd.h>
#ifdef __APPLE__
#include <sys/random.h>
#endif

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace qiro::app {

void fill_secure_random(unsigned char* data, std::size_t size) {
  // getentropy hands out at most 256 bytes per call.
  constexpr std::size_t MAX_PER_CALL = 256;
  while (size > 0) {
    // A request for 600 bytes takes three calls of 256, 256 and 88; a size of 0 makes none.
    const std::size_t n = std::min(size, MAX_PER_CALL);
    if (::getentropy(data, n) != 0) {
      throw std::system_error(errno, std::generic_category(), "getentropy");
    }
    data += n;
    size -= n;
  }
}

}  // namespace qiro::app
