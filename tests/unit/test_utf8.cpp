#include "qiro/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qiro {
namespace {

TEST(FindInvalidUtf8, AcceptsWellFormedTextAndPointsAtTheFirstBadByte) {
  struct Case {
    std::string text;
    std::optional<std::size_t> bad;
  };
  // The expected offset is where the broken sequence starts, not where the mismatch shows: E2 82
  // 41 gives 0, although 41 sits at offset 2. That literal is split because the hex escape would
  // otherwise take the A as another digit.
  const Case cases[] = {
      {"plain", std::nullopt},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", std::nullopt},  // up to U+10FFFF
      {"ab\x80", 2},            // a lone continuation byte
      {"a\xC3", 1},             // cut short
      {"\xE0\x80\xAF", 0},      // overlong three-byte form
      {"\xF0\x80\x80\xAF", 0},  // overlong four-byte form
      {"x\xED\xBF\xBF", 1},     // a surrogate
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},  // no such lead byte
      {"\xE2\x82"
       "A",
       0},  // a continuation missing in the middle
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(find_invalid_utf8(c.text), c.bad);
  }
}

TEST(LogText, InvalidUtf8BecomesReplacementCharacters) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // An incomplete but so far valid prefix collapses into one replacement, as E2 82 before y does.
  // E0 80 80 gives three, because 80 may not follow E0 and each byte then counts alone.
  const Case cases[] = {
      {"ascii", "boot ok", "boot ok"},
      {"valid multi-byte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation bytes",
       "a\x80\xBF"
       "b",
       "a" + R + R + "b"},
      {"truncated sequence then ascii", "x\xE2\x82y", "x" + R + "y"},
      {"truncated at the end", "z\xF0\x9F\x98", "z" + R},
      {"invalid lead bytes", "\xC0\xC1\xF5\xFF", R + R + R + R},
      {"overlong three-byte form", "\xE0\x80\x80", R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"broken sequence before a valid one", "\xE2\x28\xC3\xA9", R + "(\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_log_text(c.in), c.out);
  }
  // Ten bytes, six characters: the second takes two bytes and the last takes four.
  EXPECT_EQ(utf8_length("h\xC3\xA9llo\xF0\x9F\x98\x80"), 6u);
}

TEST(CutText, KeepsTheStartInWholeCharactersAndMarksTheCut) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max_bytes;
    std::string expected;
  };
  // The bound covers the kept text only; the marker comes on top. With a bound of 4, a three-byte
  // character at offsets 2 to 4 does not fit, so 2 bytes stay and 3 are reported as cut.
  const Case cases[] = {
      {"within the bound", "abcd", 4, "abcd"},
      {"one byte over", "abcde", 4, "abcd\xE2\x80\xA6[+1 bytes]"},
      {"a character across the bound", "ab\xE2\x82\xAC", 4, "ab\xE2\x80\xA6[+3 bytes]"},
      {"a character that ends at the bound",
       "a\xE2\x82\xAC"
       "b",
       4, "a\xE2\x82\xAC\xE2\x80\xA6[+1 bytes]"},
      {"a frame-sized line", std::string(65535, 'x'), 4096,
       std::string(4096, 'x') + "\xE2\x80\xA6[+61439 bytes]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_text(c.text, c.max_bytes), c.expected);
  }
}

TEST(Utf8Length, CountsCharactersWithEachBrokenSequenceAsOne) {
  EXPECT_EQ(utf8_length(""), 0u);
  EXPECT_EQ(utf8_length("a\xE2\x82"), 2u);  // a cut-short sequence is one character
  EXPECT_EQ(utf8_length("\xC0\xAF"), 2u);   // two bytes that belong to nothing
}

TEST(Utf8CompleteLength, LeavesOutOnlyACharacterThatMayStillBeCompleted) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t length;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"plain", "abc", 3},
      {"whole two-byte character", "a\xC3\xA9", 3},
      {"two-byte character cut after its lead", "a\xC3", 1},
      {"three-byte character cut after two bytes", "\xE2\x82", 0},
      {"four-byte character cut after three bytes", "x\xF0\x9F\x98", 1},
      {"whole four-byte character", "x\xF0\x9F\x98\x80", 5},
      {"lone continuation byte at the end", "a\x80", 2},
      {"byte that is never a lead", "ab\xC0", 3},
      {"overlong start, broken whatever follows", "\xF0\x80", 2},
      {"broken in the middle, then a letter", "\xE2\x82" "A", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_complete_length(c.text), c.length);
  }
}

}  // namespace
}  // namespace qiro
