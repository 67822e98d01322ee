// libFuzzer target for the GBL tag walk: any image gives a product identifier or nothing,
// never a read outside the image; an identifier is never empty, has no blank at either end
// and is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qiro/client.hpp"
#include "qiro/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view image(reinterpret_cast<const char*>(data), size);
  const auto id = qiro::extract_gbl_product_id(image);
  if (!id) return 0;
  if (id->empty() || id->size() > 48) std::abort();
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  if (blank(id->front()) || blank(id->back())) std::abort();
  if (qiro::decode_log_text(*id) != *id) std::abort();
  return 0;
}
