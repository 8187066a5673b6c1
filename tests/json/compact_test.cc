/*
 * Checks that AppendCompact drops white space between tokens only, leaving strings, number
 * spellings and escapes as written.
 */
#include "json/compact.h"

#include <gtest/gtest.h>

#include <string>

namespace nevrik::json {
namespace {

std::string Compact(std::string_view text, bool escape = false) {
  std::string out;
  AppendCompact(text, escape, &out);
  return out;
}

TEST(Compact, RemovesWhitespaceOnly) {
  EXPECT_EQ(Compact(" { \"a\" : [ 1.50 , -0 , 1E+2 , \"x y\" , { } , [ ] ] ,\n\t\"b\" : null } "),
            R"({"a":[1.50,-0,1E+2,"x y",{},[]],"b":null})");
  EXPECT_EQ(Compact(" 7 "), "7");
  EXPECT_EQ(Compact(R"( "\u00e9 <&>" )"), R"("\u00e9 <&>")");
  EXPECT_EQ(Compact("[[[ ]],{\"a\":{\"b\":[true ,false]}}]"), R"([[[]],{"a":{"b":[true,false]}}])");
}

TEST(Compact, LineSeparatorsInStrings) {
  const std::string text = "[\"a\u2028b\u2029\", \"\u2027\u202a\"]";
  EXPECT_EQ(Compact(text), "[\"a\u2028b\u2029\",\"\u2027\u202a\"]");
  // With the flag set, just U+2028 and U+2029 become escapes; their neighbours U+2027 and U+202A
  // stay raw, which pins both ends of the range.
  EXPECT_EQ(Compact(text, true), "[\"a\\u2028b\\u2029\",\"\u2027\u202a\"]");
}

}  // namespace
}  // namespace nevrik::json
