// The product identifier read from a GBL image's application tag.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "qiro/client.hpp"

namespace {

using qiro::Bytes;

Bytes le32(std::uint32_t v) {
  Bytes out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

Bytes tag(std::uint32_t id, const Bytes& value) {
  return le32(id) + le32(static_cast<std::uint32_t>(value.size())) + value;
}

// An application tag value: three words, the 16-byte product id, then the record's rest.
Bytes app_value(const Bytes& product_id16, std::size_t extra = 4) {
  return Bytes(12, '\x01') + product_id16 + Bytes(extra, '\x02');
}

Bytes padded(const std::string& text) {
  return text + Bytes(16 - text.size(), '\0');
}

const std::uint32_t HEADER_TAG = 0x03A617EB;
const std::uint32_t APP_TAG = qiro::GBL_TAG_APPLICATION;

struct Case {
  const char* name;
  Bytes image;
  std::optional<std::string> expected;
};

TEST(ExtractGblProductId, WalksTagsAndReadsTheApplicationRecord) {
  const Bytes header = tag(HEADER_TAG, Bytes(8, '\x00'));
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

}  // namespace
