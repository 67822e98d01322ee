// The product identifier read from a GBL image's application tag, what a chosen file holds,
// and the model test an image's identifier goes through against a unit's status.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "qiro/client.hpp"

namespace {

using qiro::Bytes;

// Least significant byte first, whatever the host's byte order: 0x03A617EB comes out as EB 17 A6
// 03.
Bytes le32(std::uint32_t v) {
  Bytes out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// The length counts the value alone, not the eight bytes of id and length before it, and here it
// is always true to the value. Cases that need a length that lies put the tag together from le32
// calls instead.
Bytes tag(std::uint32_t id, const Bytes& value) {
  return le32(id) + le32(static_cast<std::uint32_t>(value.size())) + value;
}

// An application tag value: three words, the 16-byte product id, then the record's rest.
Bytes app_value(const Bytes& product_id16, std::size_t extra = 4) {
  // The id starts at offset 12 and ends at 28, so 28 bytes is the shortest value that holds a
  // whole id; the default extra makes it 32. The caller must pass exactly 16 bytes, as nothing
  // here pads or cuts them.
  return Bytes(12, '\x01') + product_id16 + Bytes(extra, '\x02');
}

// The text may have at most 16 bytes: the subtraction is unsigned, so a longer one would ask for a
// huge run of zeros and throw.
Bytes padded(const std::string& text) {
  return text + Bytes(16 - text.size(), '\0');
}

// Used as a tag that the walk has to step over to reach what follows.
const std::uint32_t HEADER_TAG = 0x03A617EB;
const std::uint32_t APP_TAG = qiro::GBL_TAG_APPLICATION;

// An expected nullopt means that no identifier was found, which is not the same as an empty one.
struct Case {
  const char* name;
  Bytes image;
  std::optional<std::string> expected;
};

TEST(ExtractGblProductId, WalksTagsAndReadsTheApplicationRecord) {
  const Bytes header = tag(HEADER_TAG, Bytes(8, '\x00'));
  // Literals holding a zero byte pass their length, since the conversion from a plain literal
  // stops at the first zero. The "24" after \xA9 is a literal of its own because a hex escape
  // would take in the digits. C3 A9 would be one character in UTF-8, yet each byte is replaced
  // singly, hence two U+FFFD. For the huge length, 8 + 0xFFFFFFFF in 32 bits would wrap to 7 and
  // send the walk back into the same tag.
  const Case cases[] = {
      {"empty image", Bytes(), std::nullopt},
      {"fewer than 8 bytes", Bytes("\xF4\x0A\x0A", 3), std::nullopt},
      {"id after a header tag", header + tag(APP_TAG, app_value(padded("KEVA-MG24"))), "KEVA-MG24"},
      {"application tag first", tag(APP_TAG, app_value(padded("Tovo26"))), "Tovo26"},
      {"full 16 bytes without a zero", tag(APP_TAG, app_value("ABCDEFGHIJKLMNOP")),
       "ABCDEFGHIJKLMNOP"},
      {"text after the first zero ignored",
       tag(APP_TAG, app_value(Bytes("AB\0CD", 5) + Bytes(11, 'X'))), "AB"},
      {"surrounding white space removed", tag(APP_TAG, app_value(padded("  DIY\t "))), "DIY"},
      {"all zero id", tag(APP_TAG, app_value(Bytes(16, '\0'))), std::nullopt},
      {"white space only", tag(APP_TAG, app_value(padded(" \t\n "))), std::nullopt},
      {"byte above 0x7F becomes U+FFFD",
       tag(APP_TAG, app_value(padded("MG\xC3\xA9"
                                     "24"))),
       "MG\xEF\xBF\xBD\xEF\xBF\xBD"
       "24"},
      // Value of 27 bytes: too short for the record, skipped; the walk goes on.
      {"short application tag skipped",
       tag(APP_TAG, Bytes(27, 'Z')) + tag(APP_TAG, app_value(padded("SECOND"))), "SECOND"},
      {"length running past the end", le32(HEADER_TAG) + le32(1000) + Bytes(20, '\0'),
       std::nullopt},
      {"no application tag", header + tag(HEADER_TAG, Bytes(4, '\0')), std::nullopt},
      // A record of 28 bytes whose image ends inside the product id: fewer bytes are read.
      {"image ends inside the id", le32(APP_TAG) + le32(28) + Bytes(12, '\x01') + "KEVA", "KEVA"},
      {"huge length does not wrap", le32(HEADER_TAG) + le32(0xFFFFFFFF) + Bytes(8, '\0'),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qiro::extract_gbl_product_id(c.image), c.expected);
  }
}

// Kind and identifier are checked separately because nullopt alone is ambiguous: an image whose id
// is all zeros is still Kind::gbl. The page that holds a valid application tag pins the
// precedence: the HTML verdict wins and no identifier is reported.
TEST(InspectGblImage, TellsImagesFromEverythingElse) {
  using Kind = qiro::GblImageInfo::Kind;
  const Bytes header = tag(HEADER_TAG, Bytes(8, '\x00'));
  const struct {
    const char* name;
    Bytes data;
    Kind kind;
    std::optional<std::string> product_id;
  } cases[] = {
      {"empty", Bytes(), Kind::empty, std::nullopt},
      {"web page", "<!DOCTYPE html><html><head></head></html>", Kind::html_page, std::nullopt},
      {"web page that merely holds an application tag",
       "<html>" + tag(APP_TAG, app_value(padded("KEVA-MG24"))), Kind::html_page, std::nullopt},
      {"text", "firmware notes, not an image\n", Kind::no_application_tag, std::nullopt},
      {"tags without an application tag", header + tag(HEADER_TAG, Bytes(4, '\0')),
       Kind::no_application_tag, std::nullopt},
      {"image", header + tag(APP_TAG, app_value(padded("KEVA-MG24"))), Kind::gbl, "KEVA-MG24"},
      // The unit is told nothing about what the image is for, but it is an image.
      {"image whose tag names no product", tag(APP_TAG, app_value(Bytes(16, '\0'))), Kind::gbl,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto info = qiro::inspect_gbl_image(c.data);
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.product_id, c.product_id);
  }
}

// Goes through the protobuf message and from_proto, so the model test sees a status converted as a
// unit's answer would be. The cases use an empty name or an id of 0 for a unit that doesn't tell.
qiro::models::BridgeStatus status_of(const std::string& board_name, std::uint32_t ota_id) {
  qiro::StatusResponse msg;
  msg.set_board_name(board_name);
  msg.set_ota_device_id(ota_id);
  return qiro::models::BridgeStatus::from_proto(msg);
}

// No value means no objection: the models agree, the image is DIY, or the unit's model is unknown.
// With board name "Tovo24" and id 90, the id alone would give KEVA-MG24 and accept the image; the
// mismatch expected there shows that the id is consulted only when the name is empty.
TEST(FirmwareModelMismatch, ComparesWithTheBoardNameElseTheOtaDeviceIdsModel) {
  const struct {
    const char* name;
    std::string product_id;
    std::string board_name;
    std::uint32_t ota_id;
    std::optional<std::string> expected;
  } cases[] = {
      {"same board", "KEVA-MG24", "KEVA-MG24", 90, std::nullopt},
      {"other board", "KEVA-MG24", "KEVA-MG26", 93,
       "Firmware image is for 'KEVA-MG24', but target device is 'KEVA-MG26' (OTA ID 93)"},
      {"case counts", "keva-mg24", "KEVA-MG24", 90,
       "Firmware image is for 'keva-mg24', but target device is 'KEVA-MG24' (OTA ID 90)"},
      {"board name wins over the id", "KEVA-MG24", "Tovo24", 90,
       "Firmware image is for 'KEVA-MG24', but target device is 'Tovo24' (OTA ID 90)"},
      {"no board name: the id's model fits", "KEVA-MG24", "", 90, std::nullopt},
      {"no board name: the id's model differs", "Tovo26", "", 90,
       "Firmware image is for 'Tovo26', but target device is 'KEVA-MG24' (OTA ID 90)"},
      {"no model at all", "Tovo26", "", 0, std::nullopt},
      {"DIY fits every unit", "DIY", "KEVA-MG26", 93, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qiro::firmware_model_mismatch(c.product_id, status_of(c.board_name, c.ota_id)),
              c.expected);
  }
  // Checks the fallback from id to model directly: an id with no known model yields nothing
  // instead of a default name.
  EXPECT_EQ(qiro::unit_firmware_model(status_of("", 91)), "Tovo24");
  EXPECT_EQ(qiro::unit_firmware_model(status_of("", 7)), std::nullopt);
}

}  // namespace
