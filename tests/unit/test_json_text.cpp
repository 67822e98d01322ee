// The JSON text layouts (settings file, one-line payloads) and the depth-limited parser.
#include <gtest/gtest.h>

#include <string>

#include "json_text.hpp"

namespace qiro::app {
namespace {

using Json = nlohmann::ordered_json;

// A value with nested containers, empty containers, every scalar kind and non-ASCII text
// (U+00E9, U+20AC and U+1F600, which needs a surrogate pair).
Json sample() {
  return Json::parse(R"({"name": "Caf\u00e9 \u20ac \ud83d\ude00", "list": [1, -2, 2.5, true, null,
      {"deep": {"x": []}}], "empty": {}, "q": "a\"b\\c\nd\te\u0001"})");
}

TEST(SettingsText, IndentsTwoSpacesEscapesNonAsciiAndEndsWithoutLineBreak) {
  const std::string expected =
      "{\n"
      "  \"name\": \"Caf\\u00e9 \\u20ac \\ud83d\\ude00\",\n"
      "  \"list\": [\n"
      "    1,\n"
      "    -2,\n"
      "    2.5,\n"
      "    true,\n"
      "    null,\n"
      "    {\n"
      "      \"deep\": {\n"
      "        \"x\": []\n"
      "      }\n"
      "    }\n"
      "  ],\n"
      "  \"empty\": {},\n"
      "  \"q\": \"a\\\"b\\\\c\\nd\\te\\u0001\"\n"
      "}";
  EXPECT_EQ(to_settings_text(sample()), expected);
}

// The keys are inserted against alphabetical order, so a sorting container would swap them and
// fail here.
TEST(SettingsText, KeepsMemberOrderAsInserted) {
  Json value = Json::object();
  value["zeta"] = 1;
  value["alpha"] = 2;
  EXPECT_EQ(to_settings_text(value), "{\n  \"zeta\": 1,\n  \"alpha\": 2\n}");
}

TEST(DefaultText, OneLineWithCommaBlankAndColonBlank) {
  EXPECT_EQ(to_default_text(sample()),
            "{\"name\": \"Caf\\u00e9 \\u20ac \\ud83d\\ude00\", \"list\": [1, -2, 2.5, true, null, "
            "{\"deep\": {\"x\": []}}], \"empty\": {}, \"q\": \"a\\\"b\\\\c\\nd\\te\\u0001\"}");
}

TEST(DefaultText, ScalarsAndEmptyContainers) {
  struct Case {
    Json value;
    std::string expected;
  };
  // The fraction .125 is an exact binary value, so this timestamp-sized number must print in full,
  // without an exponent or rounding.
  const Case cases[] = {
      {Json::object(), "{}"},
      {Json::array(), "[]"},
      {Json("\u2028"), "\"\\u2028\""},  // a line separator would end a script line
      {Json(1766274478.125), "1766274478.125"},
      {Json(nullptr), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(to_default_text(c.value), c.expected);
  }
}

TEST(DefaultText, RoundTripsThroughTheParser) {
  const Json value = sample();
  EXPECT_EQ(Json::parse(to_default_text(value)), value);
  EXPECT_EQ(Json::parse(to_settings_text(value)), value);
}

// A depth of 3 gives "[[[]]]": the innermost array is empty and the text is twice as long as the
// depth.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ParseJsonText, AcceptsNestingUpToTheLimit) {
  EXPECT_NO_THROW(parse_json_text(nested_arrays(MAX_JSON_DEPTH)));
  EXPECT_THROW(parse_json_text(nested_arrays(MAX_JSON_DEPTH + 1)), JsonDepthError);
  // The three objects make three levels. The number inside adds none, so a limit of 2 fails and 3
  // passes.
  EXPECT_THROW(parse_json_text(R"({"a": {"b": {"c": 1}}})", 2), JsonDepthError);
  EXPECT_NO_THROW(parse_json_text(R"({"a": {"b": {"c": 1}}})", 3));
}

TEST(ParseJsonText, RefusesHostileNestingWithoutExhaustingTheStack) {
  // A million levels would overflow the stack of a recursive copy or print.
  const std::string hostile = std::string(1'000'000, '[');
  // The brackets are never closed, so the depth error must come while the text is being read,
  // before its end shows it to be malformed.
  try {
    parse_json_text(hostile);
    FAIL() << "deep nesting was accepted";
  } catch (const JsonDepthError& e) {
    EXPECT_STREQ(e.what(), "JSON nesting deeper than 128 levels");
  }
  EXPECT_THROW(parse_json_text(std::string(500'000, '{')), JsonDepthError);
}

TEST(ParseJsonText, CountsNestingOutsideStringsOnly) {
  // The string holds 1000 brackets, an escaped quote and a brace. Taking the escaped quote for the
  // end of the string would count the brace as a second level and break the limit of 1.
  const std::string brackets_in_text = "[\"" + std::string(1000, '[') + "\\\"{\"]";
  EXPECT_EQ(parse_json_text(brackets_in_text, 1).size(), 1u);
  // Here the string is a single escaped backslash, so the next quote does close it. The arrays
  // after it then reach level 3, over the limit of 2.
  EXPECT_THROW(parse_json_text(R"(["\\", [[]]])", 2), JsonDepthError);
}

TEST(ParseJsonText, RefusesTextLongerThanItsLimit) {
  // The text is exactly 6 bytes long. The trailing blank below makes it 7, so white space counts
  // towards the limit too.
  EXPECT_NO_THROW(parse_json_text("[1, 2]", MAX_JSON_DEPTH, 6));
  try {
    parse_json_text("[1, 2] ", MAX_JSON_DEPTH, 6);
    FAIL() << "an over-long text was accepted";
  } catch (const JsonDepthError& e) {
    EXPECT_STREQ(e.what(), "JSON text larger than 6 bytes");
  }
}

TEST(ParseJsonText, MalformedTextThrowsTheLibrarysError) {
  // Besides broken syntax, the list has a UTF-8 lead byte without its continuation byte and a
  // number too large for a double. The library reports these with different exception classes,
  // hence the check for their common base.
  for (const char* text : {"", "{", "{\"a\": }", "[1,]", "\"\xC3\x28\"", "1e999"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse_json_text(text), nlohmann::ordered_json::exception);
  }
}

TEST(ParseJsonText, KeepsTheFilesMemberOrder) {
  const Json value = parse_json_text(R"({"b": 1, "a": {"d": 2, "c": 3}})");
  EXPECT_EQ(value.dump(), R"({"b":1,"a":{"d":2,"c":3}})");
}

}  // namespace
}  // namespace qiro::app
