// Random bytes from the operating system's cryptographic generator, for secrets such as the
// browser window's access token.
#pragma once

#include <cstddef>

namespace qiro::app {

// Fills `size` bytes at `data`. Throws std::system_error when the generator fails.
void fill_secure_random(unsigned char* data, std::size_t size);

}  // namespace qiro::app
