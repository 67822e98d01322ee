// libFuzzer target for the update service's list through its checker: the list text parsed
// as the client parses it, then the entries of both channels turned into the page's list.
// Only the checker's own error (an unconvertible size) may come out, and every list entry
// carries the seven keys with their types.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol_bridge/firmware_list.hpp"
#include "qiro/exceptions.hpp"
#include "qiro/json_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json doc;
  try {
    doc = qiro::parse_json_input(text);
  } catch (const qiro::JsonLimitError&) {
    return 0;
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  if (!doc.is_array()) return 0;
  const std::vector<nlohmann::json> entries(doc.begin(), doc.end());
  for (const char* channel : {"stable", "dev"}) {
    try {
      for (const auto& entry : qiro::app::usable_firmware_entries(entries, channel)) {
        if (entry.size() != 7 || !entry["version"].is_string() || !entry["link"].is_string() ||
            !entry["notes"].is_string() || !entry["prod"].is_boolean() ||
            !entry["date"].is_string() ||
            !(entry["size"].is_null() || entry["size"].is_number_integer()) ||
            !entry["update_required"].is_boolean()) {
          std::abort();
        }
        (void)entry.dump();
      }
    } catch (const qiro::InvalidValueError&) {
    }
  }
  return 0;
}
