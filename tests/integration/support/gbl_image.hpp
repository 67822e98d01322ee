// A GBL image for update tests: an application tag naming the model it is built for, then
// filler bytes up to the size asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qiro::test {

// A GBL image of `size` bytes whose application tag names `product`.
inline std::string gbl_image(const std::string& product, std::size_t size) {
  std::string out;
  const auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put32(0xF40A0AF4);
  put32(28);
  out.append(12, '\0');
  std::string id = product;
  id.resize(16, '\0');
  out += id;
  for (std::size_t i = 0; out.size() < size; ++i) out.push_back(static_cast<char>(i * 7 + 1));
  out.resize(size);
  return out;
}

}  // namespace qiro::test
