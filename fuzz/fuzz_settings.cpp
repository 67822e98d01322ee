// libFuzzer target for the settings reader: any file text gives a settings object or one of
// the reader's errors, and an object read back from the written layout is the same object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "json_text.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "protocol_bridge/settings_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::ordered_json settings;
  try {
    settings = qiro::app::settings_from_text(text);
  } catch (const std::exception&) {
    return 0;
  }
  if (!settings.is_object()) std::abort();
  // What the bridge takes from it must not fail either.
  (void)qiro::app::ProtocolBridge::_saved_devices(settings);
  const std::string written = qiro::app::to_settings_text(settings);
  if (qiro::app::settings_from_text(written) != settings) std::abort();
  return 0;
}
