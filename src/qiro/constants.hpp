// Protocol constants: frame sizes, ports and magic, the protocol version this tool speaks,
// firmware version rules, the display-name tables and the firmware catalogue address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "qiro/proto/qiro_management.pb.h"

namespace qiro {

// ---- Transport -------------------------------------------------------------------------
inline constexpr std::uint8_t SOF_BYTE = 0x55;
inline constexpr std::size_t HEADER_SIZE = 3;  // short frame: start byte, type, length
inline constexpr std::size_t CRC_SIZE = 1;     // the XOR checksum byte
inline constexpr std::size_t FRAME_OVERHEAD = HEADER_SIZE + CRC_SIZE;
inline constexpr std::size_t MAX_PAYLOAD_LEN = 255;
inline constexpr std::size_t MAX_FRAME_SIZE = FRAME_OVERHEAD + MAX_PAYLOAD_LEN;
inline constexpr std::size_t MGMT_HEADER_SIZE = 4;  // start byte, type, two length bytes
inline constexpr std::size_t MGMT_FRAME_OVERHEAD = MGMT_HEADER_SIZE + CRC_SIZE;
inline constexpr std::size_t MAX_MGMT_PAYLOAD_LEN = 65535;
inline constexpr std::size_t MAX_MGMT_FRAME_SIZE = MGMT_FRAME_OVERHEAD + MAX_MGMT_PAYLOAD_LEN;
inline constexpr std::size_t DEFAULT_OTA_CHUNK_SIZE = 1024;
inline constexpr std::uint32_t DISC_MAGIC = 0x5149524F;
inline constexpr std::uint16_t DEFAULT_BACKBONE_PORT = 6600;
inline constexpr std::uint16_t DEFAULT_MGMT_PORT = 6601;
inline constexpr std::uint16_t DEFAULT_DISC_PORT = 6602;
inline constexpr std::uint16_t DEFAULT_EZSP_PORT = 6638;

// ---- Protocol version ------------------------------------------------------------------
inline constexpr std::uint32_t PROTOCOL_VERSION_MAJOR = 0;
inline constexpr std::uint32_t PROTOCOL_VERSION_MINOR = 9;
inline constexpr std::uint32_t PROTOCOL_VERSION_PATCH = 5;
inline constexpr std::uint32_t PROTOCOL_VERSION =
    (PROTOCOL_VERSION_MAJOR << 16) | (PROTOCOL_VERSION_MINOR << 8) | PROTOCOL_VERSION_PATCH;

// A firmware version as (major, minor, patch). A component too large for 64 bits is held as
// the largest 64-bit value, so it still compares larger than any smaller component.
struct FirmwareVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const FirmwareVersion&, const FirmwareVersion&) = default;
};

inline constexpr FirmwareVersion MIN_FIRMWARE_VERSION{1, 0, 1};
inline constexpr std::string_view MIN_FIRMWARE_VERSION_STR = "1.0.1";

// "major.minor.patch" of a packed version; a value of 0..255 is read as a minor version alone.
std::string format_proto_version(std::uint64_t v);

// The dotted version at the start of the text ("v" prefix, pre-release suffixes and a fourth
// number are accepted), or nothing when the text does not start with one.
std::optional<FirmwareVersion> parse_firmware_version(std::string_view version);

// True when a unit running this firmware must be updated; unrecognised versions never are.
bool firmware_update_required(std::string_view version);

// ---- Name tables -----------------------------------------------------------------------
// A table from enumeration value to display name, made from the schema's value names with a
// prefix removed (and optionally lower-cased). Built on first use.
class EnumNameTable {
 public:
  using DescriptorGetter = const google::protobuf::EnumDescriptor* (*)();
  EnumNameTable(DescriptorGetter descriptor, std::string_view prefix, bool lower_case)
      : descriptor_(descriptor), prefix_(prefix), lower_case_(lower_case) {}

  const std::map<int, std::string>& rows() const;
  // The row of a value, or nothing when the enumeration does not name it.
  std::optional<std::string> find(int value) const;

 private:
  DescriptorGetter descriptor_;
  std::string_view prefix_;
  bool lower_case_;
  mutable std::once_flag built_;
  mutable std::map<int, std::string> rows_;
};

extern const EnumNameTable NETWORK_STATE_NAMES;
extern const EnumNameTable TCLK_STATE_NAMES;
extern const EnumNameTable TUNNEL_CLIENT_STATE_NAMES;
extern const EnumNameTable IP_ASSIGNMENT_MODE_NAMES;

// Fixed display texts; two rows and one phrase differ from the value names.
inline const std::map<int, std::string> BOOT_REASON_NAMES{
    {BOOT_REASON_UNKNOWN, "UNKNOWN"},
    {BOOT_REASON_POWER_ON, "POWERON"},
    {BOOT_REASON_EXTERNAL_PIN, "EXTERNAL_PIN"},
    {BOOT_REASON_BROWNOUT, "BROWNOUT"},
    {BOOT_REASON_WATCHDOG, "WATCHDOG"},
    {BOOT_REASON_SOFTWARE, "SOFTWARE"},
    {BOOT_REASON_CRASH, "CRASH_ASSERT"},
    {BOOT_REASON_FAULT, "FAULT"},
    {BOOT_REASON_FATAL, "FATAL"},
    {BOOT_REASON_FLASH, "FLASH"},
    {BOOT_REASON_BOOTLOADER, "BOOTLOADER"},
    {BOOT_REASON_OTA_INSTALLED, "BOOTLOADER (OTA Success)"},
    {BOOT_REASON_FIB_BOOTLOADER, "FIB_BOOTLOADER"},
    {BOOT_REASON_RECOVERY_FALLBACK, "RECOVERY_FALLBACK"},
};

inline const std::map<int, std::string> DEVICE_MODELS{
    {DEVICE_MODEL_MG24, "QIRO Mg24"},
    {DEVICE_MODEL_MG26, "QIRO Mg26"},
    {DEVICE_MODEL_TOVO24, "Tovo24"},
    {DEVICE_MODEL_TOVO26, "Tovo26"},
};

// The unit's id at the update service, to its DeviceModel and to the product id of the
// firmware images made for it (used when the unit reports no board name).
inline const std::map<std::uint32_t, int> OTA_DEVICE_ID_TO_DEVICE_MODEL{
    {90, DEVICE_MODEL_MG24},
    {91, DEVICE_MODEL_TOVO24},
    {92, DEVICE_MODEL_TOVO26},
    {93, DEVICE_MODEL_MG26},
};
inline const std::map<std::uint32_t, std::string> OTA_DEVICE_ID_TO_MODEL{
    {90, "KEVA-MG24"},
    {91, "Tovo24"},
    {92, "Tovo26"},
    {93, "KEVA-MG26"},
};

inline const std::set<int> PRO_DEVICE_TYPES{DEVICE_MODEL_MG26, DEVICE_MODEL_TOVO24,
                                            DEVICE_MODEL_TOVO26};

// Plain integer aliases of two packet types.
namespace constants {
inline constexpr unsigned PKT_TYPE_SET_NET_CONFIG = 0xA2;
inline constexpr unsigned PKT_TYPE_SET_HOSTNAME = 0xA3;
static_assert(PKT_TYPE_SET_NET_CONFIG == qiro::PKT_TYPE_SET_NET_CONFIG);
static_assert(PKT_TYPE_SET_HOSTNAME == qiro::PKT_TYPE_SET_HOSTNAME);
}  // namespace constants

// ---- Firmware catalogue ----------------------------------------------------------------
// Default address of the update service's firmware-list endpoint. The catalogue client
// appends "&device=<ota device id>".
inline constexpr std::string_view ORNIKAL_OTA_API_URL =
    "https://updates.qiro.example/services/api/kevan-ota.php?type=ZB&format=keva&idx=0";

// The endpoint in effect: the environment variable QIRO_OTA_API_URL when it is set and not
// empty, otherwise ORNIKAL_OTA_API_URL.
std::string ota_api_url();

}  // namespace qiro
