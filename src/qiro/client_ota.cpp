// Firmware transfer over the management connection: image pre-checks, the model test and
// the stop-and-wait exchange begin / chunks / finish.
#include <algorithm>
#include <string>

#include "qiro/client.hpp"
#include "qiro/proto_decode.hpp"

namespace qiro {
namespace {

// Assembles four little-endian bytes from the top down: bytes 01 02 00 00 at pos become
// 0x00000201, which is 513. The caller must already know that four bytes exist at pos, since
// nothing is checked here.
std::uint32_t read_le32(std::string_view data, std::size_t pos) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(data[pos + static_cast<std::size_t>(i)]);
  }
  return v;
}

// A code the enumeration lacks still gets a readable name built from its number, so an error can
// be worded for any integer the device returns.
std::string ota_status_name(int code) {
  if (OtaStatusCode_IsValid(code)) return OtaStatusCode_Name(static_cast<OtaStatusCode>(code));
  return "OTA_STATUS_" + std::to_string(code);
}

// "<name> (<code>)" as the transfer's status errors word it.
std::string status_text(int code) {
  return ota_status_name(code) + " (" + std::to_string(code) + ")";
}

// Matches the three openings only at the very first byte, without skipping leading space. Any
// other page is caught by "<head" lying wholly within the first 128 bytes. Data shorter than an
// opening simply fails to match.
bool looks_like_html(std::string_view data) {
  for (std::string_view start : {"<!doctype", "<!DOCTYPE", "<html"}) {
    if (data.substr(0, start.size()) == start) return true;
  }
  return data.substr(0, 128).find("<head") != std::string_view::npos;
}

bool is_blank(unsigned char ch) {
  return ch == ' ' || (ch >= 0x09 && ch <= 0x0D) || (ch >= 0x1C && ch <= 0x1F);
}

// The raw product identifier bytes of the first application tag long enough to hold the
// application record (fewer than 16 where the image ends inside them), or nothing when the
// walk runs out of data first. Only the tag lengths are followed.
std::optional<std::string_view> application_product_bytes(std::string_view data) {
  constexpr std::size_t TAG_HEADER = 8;
  constexpr std::uint32_t APP_RECORD = 28;
  constexpr std::size_t PRODUCT_ID_AT = 12;
  std::size_t pos = 0;
  // The subtraction is unsigned, so pos must never pass data.size(); the length test before each
  // advance keeps that true.
  while (data.size() - pos >= TAG_HEADER) {
    const std::uint32_t tag = read_le32(data, pos);
    const std::uint32_t length = read_le32(data, pos + 4);
    pos += TAG_HEADER;
    // 28 is 12 + 16, the end of the identifier within the record. A shorter application tag is
    // stepped over like any other tag.
    if (tag == GBL_TAG_APPLICATION && length >= APP_RECORD) {
      // With the application tag at offset 0, pos is 8 here and the identifier spans bytes 20 to
      // 35. Capping the start at data.size() matters because substr throws when its start lies
      // beyond the end; capped, a cut-off image gives an empty view.
      return data.substr(std::min(data.size(), pos + PRODUCT_ID_AT), 16);
    }
    // A tag claiming more bytes than remain ends the walk. Comparing with the remainder, instead
    // of adding length to pos first, also rules out overflow.
    if (length > data.size() - pos) return std::nullopt;
    pos += length;
  }
  return std::nullopt;
}

// The identifier as text: cut at the first zero byte, trimmed, bytes above 0x7F shown as
// U+FFFD; nothing when that leaves no text.
std::optional<std::string> product_id_text(std::string_view id) {
  // Without a zero byte find returns npos, and substr then keeps the whole view.
  id = id.substr(0, id.find('\0'));
  std::size_t first = 0, last = id.size();
  while (first < last && is_blank(static_cast<unsigned char>(id[first]))) ++first;
  while (last > first && is_blank(static_cast<unsigned char>(id[last - 1]))) --last;
  id = id.substr(first, last - first);
  if (id.empty()) return std::nullopt;
  std::string text;
  for (char ch : id) {
    if (static_cast<unsigned char>(ch) > 0x7F) {
      // One replacement is added per byte, not per character, so a two-byte UTF-8 letter turns
      // into two U+FFFD marks.
      text += "\xEF\xBF\xBD";
    } else {
      text.push_back(ch);
    }
  }
  return text;
}

}  // namespace

std::string OtaStatusError::status_name() const {
  return ota_status_name(status_code);
}

// OTA_BEGIN's total size and each chunk's offset are 32-bit values. A size of 4294967295 passes,
// and one byte more throws.
void check_firmware_image_size(std::uint64_t size) {
  if (size > 0xFFFFFFFFu) throw InvalidValueError("Firmware image larger than 4 GiB");
}

// Gives nothing both when no application tag is found and when its identifier is blank;
// inspect_gbl_image() tells these two apart.
std::optional<std::string> extract_gbl_product_id(std::string_view data) {
  const auto raw = application_product_bytes(data);
  return raw ? product_id_text(*raw) : std::nullopt;
}

// The tests run from cheapest to deepest, and the first that applies decides the kind. An image of
// kind gbl can still come without a product id, when the identifier is blank.
GblImageInfo inspect_gbl_image(std::string_view data) {
  using Kind = GblImageInfo::Kind;
  if (data.empty()) return {Kind::empty, std::nullopt};
  if (looks_like_html(data)) return {Kind::html_page, std::nullopt};
  const auto raw = application_product_bytes(data);
  if (!raw) return {Kind::no_application_tag, std::nullopt};
  return {Kind::gbl, product_id_text(*raw)};
}

// The board name reported by the unit wins over the id table. With no board name, OTA id 90 gives
// "KEVA-MG24"; an id outside the table gives nothing.
std::optional<std::string> unit_firmware_model(const models::BridgeStatus& status) {
  if (!status.board_name.empty()) return status.board_name;
  if (const auto it = OTA_DEVICE_ID_TO_MODEL.find(status.ota_device_id);
      it != OTA_DEVICE_ID_TO_MODEL.end()) {
    return it->second;
  }
  return std::nullopt;
}

// Returns the message for a mismatch, or nothing when there is no objection, which includes a unit
// whose model is unknown. The comparison is exact, case included: a "Tovo26" image for a unit with
// OTA id 91 and no board name is refused as meant for another model than 'Tovo24'.
std::optional<std::string> firmware_model_mismatch(const std::string& product_id,
                                                   const models::BridgeStatus& status) {
  if (product_id == "DIY") return std::nullopt;
  const auto target_model = unit_firmware_model(status);
  if (!target_model || *target_model == product_id) return std::nullopt;
  return "Firmware image is for '" + product_id + "', but target device is '" + *target_model +
         "' (OTA ID " + std::to_string(status.ota_device_id) + ")";
}

bool BridgeClient::flash_firmware(std::string_view gbl_data, const ProgressCallback& progress_cb,
                                  std::size_t chunk_size, std::uint32_t slot_id) {
  const std::size_t total = gbl_data.size();
  if (total == 0) throw OtaFormatError("Firmware data is empty", "PRECHECK");
  if (looks_like_html(gbl_data)) {
    throw OtaFormatError(
        "Firmware file contains HTML instead of a GBL binary (download was likely redirected "
        "to an SSO login portal)",
        "PRECHECK");
  }
  // The chunk header carries a 32-bit offset and a 16-bit length, and header plus data must
  // fit one management frame; outside these limits the image would arrive corrupted.
  constexpr std::size_t CHUNK_HEADER = 6;
  if (chunk_size < 1 || chunk_size > MAX_MGMT_PAYLOAD_LEN - CHUNK_HEADER) {
    throw InvalidValueError("chunk_size must be between 1 and " +
                            std::to_string(MAX_MGMT_PAYLOAD_LEN - CHUNK_HEADER));
  }
  check_firmware_image_size(total);

  if (!has_socket()) connect();
  // Every chunk waits for its answer: this thread reads them itself.
  const ReadingLoan reading(*this);

  if (auto gbl_model = extract_gbl_product_id(gbl_data); gbl_model && *gbl_model != "DIY") {
    if (auto status = get_status()) {
      if (auto mismatch = firmware_model_mismatch(*gbl_model, *status)) {
        throw OtaModelMismatchError(*mismatch, "PRECHECK");
      }
    }
  }

  auto report = [&](std::uint64_t done, const std::string& text) {
    if (progress_cb) progress_cb(done, total, text);
  };
  const double stage_wait = std::max(timeout, OTA_MIN_STAGE_TIMEOUT);

  report(0, "Erasing flash slot...");
  OtaBeginRequest begin;
  begin.set_total_size(static_cast<std::uint32_t>(total));
  begin.set_image_crc(0);
  begin.set_slot_id(slot_id);
  Bytes begin_payload;
  begin.SerializeToString(&begin_payload);
  auto reply = send_cmd(PKT_TYPE_OTA_BEGIN, begin_payload, PKT_TYPE_OTA_STATUS, stage_wait);
  if (!reply) throw OtaTimeoutError("Target timed out responding to OTA_BEGIN", "BEGIN");
  OtaStatusResponse st = parse_message<OtaStatusResponse>(*reply);
  if (st.status_code() != OTA_OK) {
    throw OtaStatusError("OTA_BEGIN failed with status " + status_text(st.status_code()),
                         st.status_code(), "BEGIN");
  }

  Bytes chunk;
  chunk.reserve(CHUNK_HEADER + chunk_size);
  std::size_t offset = 0;
  while (offset < total) {
    const std::size_t count = std::min(chunk_size, total - offset);
    const auto off32 = static_cast<std::uint32_t>(offset);
    chunk.clear();
    for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<char>((off32 >> (8 * i)) & 0xFF));
    chunk.push_back(static_cast<char>(count & 0xFF));
    chunk.push_back(static_cast<char>((count >> 8) & 0xFF));
    chunk.append(gbl_data.substr(offset, count));

    reply = send_cmd(PKT_TYPE_OTA_CHUNK, chunk, PKT_TYPE_OTA_STATUS, timeout);
    const std::string at = std::to_string(offset);
    if (!reply) {
      throw OtaTimeoutError("Target timed out responding to OTA_CHUNK at offset " + at, "CHUNK",
                            off32);
    }
    st = parse_message<OtaStatusResponse>(*reply);
    if (st.status_code() != OTA_OK) {
      throw OtaStatusError(
          "OTA_CHUNK at offset " + at + " failed with status " + status_text(st.status_code()),
          st.status_code(), "CHUNK", off32);
    }
    offset += count;
    report(offset, std::to_string(st.percent()) + "%");
  }

  report(total, "Verifying GBL image...");
  reply = send_cmd(PKT_TYPE_OTA_FINISH, {}, PKT_TYPE_OTA_STATUS, stage_wait);
  if (!reply) throw OtaTimeoutError("Target timed out verifying image on OTA_FINISH", "FINISH");
  st = parse_message<OtaStatusResponse>(*reply);
  if (st.status_code() != OTA_VERIFY_OK && st.status_code() != OTA_REBOOTING) {
    throw OtaStatusError("OTA verification failed with status " + status_text(st.status_code()),
                         st.status_code(), "FINISH");
  }
  report(total, "Rebooting and installing firmware...");
  return true;
}

}  // namespace qiro
