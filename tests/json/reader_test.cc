/*
 * Checks the JSON reader at its layers: the Tokenizer, which yields one token at a time with its
 * offset and depth; checkText and checkValue, which apply the TextRule set to a whole text or to
 * the first value in it; and Document, which gives access to values by name and order. Faults are
 * compared by rule, and in places by offset or words, because which fault is reported first is
 * part of the contract. A TextFault tests as true when a rule is broken, so EXPECT_FALSE on one
 * means that the text was accepted.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <string>

#include "json/reader_internal.h"

namespace nevrik::json {
namespace {

struct RuleCase {
  const char* name;
  std::string text;
  TextRule rule;
};

// Each rule, and which rule wins when several apply: the earliest token,
// and within one token the lower rule.
TEST(CheckText, Rules) {
  // The text {"a":1,"a" shows the order: the second name is already a fault when its token ends,
  // before the missing colon can be noticed. In [[1e400]] the first bracket settles it as not an
  // object, so the number is never judged. Size goes by the value and not by the exponent:
  // 0e999999999999999999 is zero and passes, while a 1 with 309 zeros fails without any exponent.
  // 1.7976931348623158e308 still rounds down to the largest double; with a final 9 it rounds
  // beyond it.
  const RuleCase cases[] = {
      {"object", R"({"a":[1,"x",{"b":null}],"c":true,"d":-0.5e-3})", TextRule::kNone},
      {"trailing space", "{}  \r\n\t", TextRule::kNone},
      {"named twice", R"({"a":1,"a":2})", TextRule::kNamedTwice},
      {"named twice after unescaping", R"({"a":1,"\u0061":2})", TextRule::kNamedTwice},
      {"named twice, inner object", R"({"x":{"b":1,"b":1}})", TextRule::kNamedTwice},
      {"named twice before cut short", R"({"a":1,"a")", TextRule::kNamedTwice},
      {"named twice before noncharacter value", R"({"a":1,"a":"\uffff"})", TextRule::kNamedTwice},
      {"same name in sibling objects", R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", TextRule::kNone},
      {"empty", "", TextRule::kNotJSON},
      {"spaces only", "  ", TextRule::kNotJSON},
      {"cut short", R"({"a":1)", TextRule::kNotJSON},
      {"bad literal", R"({"a":tru})", TextRule::kNotJSON},
      {"trailing comma", R"({"a":[1,]})", TextRule::kNotJSON},
      {"leading zero", R"({"a":01})", TextRule::kNotJSON},
      {"bare fraction", R"({"a":1.})", TextRule::kNotJSON},
      {"plus sign", R"({"a":+1})", TextRule::kNotJSON},
      {"bad escape", R"({"a":"\x"})", TextRule::kNotJSON},
      {"short unicode escape", R"({"a":"\u12"})", TextRule::kNotJSON},
      {"control character", "{\"a\":\"\t\"}", TextRule::kNotJSON},
      {"invalid UTF-8", "{\"a\":\"\xff\"}", TextRule::kNotJSON},
      {"overlong UTF-8", "{\"a\":\"\xc0\xaf\"}", TextRule::kNotJSON},
      {"UTF-8 surrogate", "{\"a\":\"\xed\xa0\x80\"}", TextRule::kNotJSON},
      {"truncated UTF-8", "{\"a\":\"\xe2\x82\"}", TextRule::kNotJSON},
      {"single quotes", "{'a':1}", TextRule::kNotJSON},
      {"syntax before not-an-object", "x", TextRule::kNotJSON},
      {"array", "[1,2]", TextRule::kNotObject},
      {"string", R"("x")", TextRule::kNotObject},
      {"not an object before depth and number", "[[1e400]]", TextRule::kNotObject},
      {"U+FFFE escaped", R"({"a":"\ufffe"})", TextRule::kNoncharacter},
      {"U+FDD0 escaped", R"({"a":"\uFDD0"})", TextRule::kNoncharacter},
      {"U+FDEF raw", "{\"a\":\"\xef\xb7\xaf\"}", TextRule::kNoncharacter},
      {"U+FFFF raw", "{\"a\":\"\xef\xbf\xbf\"}", TextRule::kNoncharacter},
      {"U+10FFFF in a name, surrogate pair", R"({"\udbff\udfff":1})", TextRule::kNoncharacter},
      {"U+1FFFE raw", "{\"a\":\"\xf0\x9f\xbf\xbe\"}", TextRule::kNoncharacter},
      {"U+FFFD passes", "{\"a\":\"\\ufffd\",\"b\":\"\xef\xbf\xbd\"}", TextRule::kNone},
      {"U+FDCF and U+FDF0 pass", R"({"a":"\ufdcf\ufdf0"})", TextRule::kNone},
      {"lone high surrogate passes", R"({"a":"\ud800"})", TextRule::kNone},
      {"lone low surrogate passes", R"({"a":"\udc00x"})", TextRule::kNone},
      {"high surrogate then noncharacter", R"({"a":"\ud800\uffff"})", TextRule::kNoncharacter},
      {"too large", R"({"a":1e400})", TextRule::kNumberTooLarge},
      {"too large, negative", R"({"a":-1e309})", TextRule::kNumberTooLarge},
      {"too large by digits", "{\"a\":1" + std::string(309, '0') + "}", TextRule::kNumberTooLarge},
      {"just above the largest", R"({"a":1.7976931348623159e308})", TextRule::kNumberTooLarge},
      {"rounds to the largest", R"({"a":1.7976931348623158e308})", TextRule::kNone},
      {"largest, other spelling", R"({"a":0.00017976931348623157e312})", TextRule::kNone},
      {"tiny rounds to zero", R"({"a":1e-400,"b":-0.0000e99999})", TextRule::kNone},
      {"huge exponent on zero", R"({"a":0e999999999999999999})", TextRule::kNone},
      {"number before noncharacter", R"({"a":1e400,"b":"\uffff"})", TextRule::kNumberTooLarge},
      {"noncharacter before number", R"({"b":"\uffff","a":1e400})", TextRule::kNoncharacter},
      {"second object", "{}{}", TextRule::kTrailing},
      {"trailing garbage", "{} x", TextRule::kTrailing},
      {"trailing after cut value", "{\"a\":1}]", TextRule::kTrailing},
  };
  for (const auto& c : cases) {
    TextFault f = checkText(c.text, true, 32);
    EXPECT_EQ(f.rule, c.rule) << c.name;
  }
}

TEST(CheckText, Words) {
  const std::pair<std::string, const char*> cases[] = {
      {R"({"a":1,"a":2})", "an object in it has a member named twice"},
      {"{", "it is not one JSON text in UTF-8"},
      {"[]", "it is not a JSON object"},
      {std::string(33, '[') + std::string(33, ']'), "it nests more than 32 deep"},
      {R"({"a":"\uffff"})", "a string in it holds a Unicode noncharacter"},
      {R"({"a":1e999})", "a number in it is larger than binary64 holds"},
      {"{}{}", "it is not one JSON text in UTF-8"},
  };
  for (const auto& [text, words] : cases) {
    // False only for the 33 brackets. If an object were required there, the first bracket would
    // give "not a JSON object" before the depth was reached, whereas "[]" is meant to give just
    // that.
    bool need_object = text[0] != '[' || text.size() == 2;
    EXPECT_EQ(checkText(text, need_object, 32).Words(), words) << text;
  }
}

// Unlike checkText, this stops after one value and leaves the rest unread, so "true]" is fine and
// ends at 4. The value must begin at the first byte: white space before it is a fault, while white
// space inside it counts towards the end, as in the 16 bytes of the object.
TEST(CheckValue, TheFirstValueByTheRulesAndWhereItEnds) {
  struct Case {
    const char* name;
    std::string text;
    TextRule rule;
    size_t end;  // when the rule is kNone
  } cases[] = {
      {"a text then more", R"("a\"b",x)", TextRule::kNone, 6},
      {"a number before a brace", "-1.5e3}", TextRule::kNone, 6},
      {"a number at the end", "0", TextRule::kNone, 1},
      {"a literal", "true]", TextRule::kNone, 4},
      {"an object with its own white space", R"({ "a" : [1, 2] } ,)", TextRule::kNone, 16},
      {"white space before it", " 1", TextRule::kNotJSON, 0},
      {"empty", "", TextRule::kNotJSON, 0},
      {"cut short", R"({"a":1)", TextRule::kNotJSON, 0},
      {"a name twice", R"({"a":1,"a":2})", TextRule::kNamedTwice, 0},
      {"a noncharacter", R"(["\uffff"])", TextRule::kNoncharacter, 0},
      {"a number too large", "[1e999]", TextRule::kNumberTooLarge, 0},
      {"as deep as allowed", std::string(31, '[') + std::string(31, ']'), TextRule::kNone, 62},
      {"too deep", std::string(32, '[') + std::string(32, ']'), TextRule::kTooDeep, 0},
      {"not UTF-8", "\"\xFF\"", TextRule::kNotJSON, 0},
  };
  for (const Case& c : cases) {
    size_t end = 0;
    TextFault f = checkValue(c.text, 31, &end);
    EXPECT_EQ(f.rule, c.rule) << c.name;
    // The end is checked on success only; the zeros in the failing rows are fillers.
    if (c.rule == TextRule::kNone) {
      EXPECT_EQ(end, c.end) << c.name;
    }
  }
}

// Wraps inner in the given number of containers. With '{' each level ends in a colon, so inner has
// to be a value; with '[' it may be empty, which leaves the innermost array empty.
std::string Nested(int depth, char open, char close, const std::string& inner) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open == '{' ? "{\"a\":" : "[";
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(CheckText, Depth) {
  // 32 objects deep: the innermost holds an empty value.
  std::string objects32 = Nested(31, '{', '}', "{}");
  // 32 wrappers around one more object make 33, a single level over the limit.
  std::string objects33 = Nested(32, '{', '}', "{}");
  EXPECT_FALSE(checkText(objects32, true, 32));
  TextFault f = checkText(objects33, true, 32);
  EXPECT_EQ(f.rule, TextRule::kTooDeep);
  EXPECT_EQ(f.Words(), "it nests more than 32 deep");
  // Arrays count as objects do; a value need not be an object.
  EXPECT_FALSE(checkText(Nested(31, '[', ']', "1"), false, 31));
  // The number inside adds no level: 31 arrays around it pass with a limit of 31, and this 32nd
  // array is what fails.
  EXPECT_EQ(checkText(Nested(32, '[', ']', "1"), false, 31).rule, TextRule::kTooDeep);
  // Depth is of values open at once, not in all.
  EXPECT_FALSE(checkText("[" + Nested(31, '[', ']', "") + "," + Nested(31, '[', ']', "") + "]", false, 32));
}

TEST(CheckText, DeepInputFailsEarlyWithoutRecursion) {
  // A million open brackets would overflow the stack of a reader that calls itself once per level.
  std::string deep(1 << 20, '[');
  TextFault f = checkText(deep, false, 32);
  EXPECT_EQ(f.rule, TextRule::kTooDeep);
  // Offsets count from 0, so this is the 33rd bracket, the first one over the limit. The other
  // million are never looked at.
  EXPECT_EQ(f.offset, 32u);
  // Unbounded, the tokenizer alone keeps no stack frames either.
  Tokenizer t(deep);
  Token tok;
  // The tokenizer has no limit of its own, so it takes in every bracket and fails only at the end
  // of the text, where the arrays are still open. Its depth then equals the number of brackets.
  while (t.Next(&tok)) {
  }
  EXPECT_EQ(t.fault().rule, TextRule::kNotJSON);
  EXPECT_EQ(t.depth(), 1 << 20);
  // Objects too, with an escaped name at every level.
  std::string objects;
  // The text stops after a colon, so the fault is the missing innermost value.
  for (int i = 0; i < 1 << 17; ++i) objects += "{\"\\u0061\":";
  Tokenizer o(objects);
  while (o.Next(&tok)) {
  }
  EXPECT_EQ(o.fault().rule, TextRule::kNotJSON);
  EXPECT_EQ(o.depth(), 1 << 17);
}

TEST(CheckText, ScalarsWhenNoObjectIsNeeded) {
  // White space around a whole text is allowed, as " true " shows; checkValue refuses it in front.
  for (const char* text : {"1", "-0", "\"x\"", "null", " true ", "[]"}) EXPECT_FALSE(checkText(text, false, 31)) << text;
  EXPECT_EQ(checkText("1 2", false, 31).rule, TextRule::kTrailing);
  EXPECT_EQ(checkText("1e400", false, 31).rule, TextRule::kNumberTooLarge);
}

TEST(CheckText, ManyMembersStillFindTheRepeat) {
  std::string text = "{";
  // The text is left open after a comma, so that each check below can add its own last member: a
  // new name, a plain repeat or an escaped one.
  for (int i = 0; i < 5000; ++i) text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  std::string unique = text + "\"last\":0}";
  EXPECT_FALSE(checkText(unique, true, 32));
  TextFault f = checkText(text + "\"m4321\":0}", true, 32);
  EXPECT_EQ(f.rule, TextRule::kNamedTwice);
  // The fault points at the opening quote of the second "m4321", which is the first byte added
  // after the shared part.
  EXPECT_EQ(f.offset, text.size());
  // An escaped repeat late in a long object.
  EXPECT_EQ(checkText(text + "\"\\u006d17\":0}", true, 32).rule, TextRule::kNamedTwice);
}

// The depth is read after the token was taken: an opening bracket already counts itself and a
// closing one no longer does, so the last brace gives 0. Raw text keeps quotes, escapes and number
// spellings such as 2E+3. Commas and colons yield no tokens.
TEST(Tokenizer, OffsetsDepthAndNumbersAsWritten) {
  const std::string text = R"( {"n" : [1.50, -0, 2E+3], "s":"a\"b"} )";
  Tokenizer t(text);
  Token tok;
  struct Want {
    TokenKind kind;
    size_t offset;
    std::string raw;
    int depth;
  };
  const Want want[] = {
      {TokenKind::kBeginObject, 1, "{", 1}, {TokenKind::kString, 2, "\"n\"", 1},
      {TokenKind::kBeginArray, 8, "[", 2},  {TokenKind::kNumber, 9, "1.50", 2},
      {TokenKind::kNumber, 15, "-0", 2},    {TokenKind::kNumber, 19, "2E+3", 2},
      {TokenKind::kEndArray, 23, "]", 1},   {TokenKind::kString, 26, "\"s\"", 1},
      {TokenKind::kString, 30, R"("a\"b")", 1}, {TokenKind::kEndObject, 36, "}", 0},
  };
  for (const auto& w : want) {
    ASSERT_TRUE(t.Next(&tok)) << w.raw;
    EXPECT_EQ(tok.kind, w.kind) << w.raw;
    EXPECT_EQ(tok.offset, w.offset) << w.raw;
    EXPECT_EQ(tok.raw, w.raw);
    EXPECT_EQ(t.depth(), w.depth) << w.raw;
  }
  // Next() returns false both at the end and on a fault; only fault() tells the two apart.
  EXPECT_FALSE(t.Next(&tok));
  EXPECT_FALSE(t.fault());
}

TEST(Tokenizer, NamesAndEscapes) {
  Tokenizer t(R"({"a\n":"x"})");
  Token tok;
  // Takes the opening brace; the name and its value follow. Both are kString tokens, so only the
  // name flag separates them, and escaped tells whether the raw bytes differ from the decoded
  // text.
  ASSERT_TRUE(t.Next(&tok));
  ASSERT_TRUE(t.Next(&tok));
  EXPECT_TRUE(tok.name);
  EXPECT_TRUE(tok.escaped);
  ASSERT_TRUE(t.Next(&tok));
  EXPECT_FALSE(tok.name);
  EXPECT_FALSE(tok.escaped);
}

TEST(Document, RawSpansAndText) {
  const std::string text = R"({"body" : {"x" : [1, 2.50]} , "s":"a\u00e9\ud83d\ude00\ud800\/", "e":""})";
  Document doc;
  ASSERT_FALSE(Document::Parse(text, true, 32, &doc));
  Value root = doc.root();
  ASSERT_EQ(root.kind(), Kind::kObject);
  EXPECT_EQ(root.raw(), text);
  auto body = root.Find("body");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->raw(), R"({"x" : [1, 2.50]})");
  // Offsets count from the start of the whole text, not from the enclosing value: the name, the
  // blanks and the colon put the inner brace at 10.
  EXPECT_EQ(body->offset(), 10u);
  auto x = body->Find("x");
  ASSERT_TRUE(x);
  std::vector<std::string> numbers;
  for (Value v : x->elements()) numbers.emplace_back(v.number());
  EXPECT_EQ(numbers, (std::vector<std::string>{"1", "2.50"}));
  EXPECT_EQ(root.Find("s")->text(), "a\u00e9\U0001F600\uFFFD/");
  EXPECT_EQ(root.Find("e")->text(), "");
  EXPECT_FALSE(root.Find("missing"));
  // Members come in the order of the text, not sorted by name.
  std::vector<std::string> names;
  for (const auto& m : root.members()) names.push_back(m.name.text());
  EXPECT_EQ(names, (std::vector<std::string>{"body", "s", "e"}));
}

TEST(Document, FaultLeavesItEmpty) {
  Document doc;
  // The text breaks off after several tokens were read without fault, so this shows that nothing
  // of a partly read text remains in the document.
  TextFault f = Document::Parse(R"({"a":[1,2,)", true, 32, &doc);
  EXPECT_EQ(f.rule, TextRule::kNotJSON);
  EXPECT_TRUE(doc.text().empty());
}

}  // namespace
}  // namespace nevrik::json

namespace nevrik::json {
namespace {

// Long strings are scanned sixteen bytes at a time: a special byte at
// every position of two such blocks and past them must still be seen.
TEST(Tokenizer, SpecialBytesAtEveryPosition) {
  // The filler is 40 bytes in all, so the special byte moves through the string while the rest
  // keeps its length.
  for (size_t at = 0; at < 40; ++at) {
    std::string before(at, 'a'), after(40 - at, 'b');
    EXPECT_EQ(checkText("[\"" + before + "\x01" + after + "\"]", false, 2).rule, TextRule::kNotJSON) << at;
    EXPECT_EQ(checkText("[\"" + before + "\xff" + after + "\"]", false, 2).rule, TextRule::kNotJSON) << at;
    // This noncharacter takes three bytes, so at some positions it is split between two blocks and
    // must still be recognised.
    EXPECT_EQ(checkText("[\"" + before + "\xef\xbf\xbe" + after + "\"]", false, 2).rule, TextRule::kNoncharacter) << at;
    // The extra quote ends the string early, and the letter after it can't follow a string. There
    // is always such a letter, because at stops at 39.
    EXPECT_EQ(checkText("[\"" + before + "\"" + after + "\"]", false, 2).rule, TextRule::kNotJSON) << at;
    // Here the bytes are allowed, so the decoded text is compared as well: an escaped quote, a raw
    // two-byte character and an escaped newline, with the filler on both sides intact.
    const std::string text = "[\"" + before + "\\\"\xc3\xa9\\n" + after + "\"]";
    Document doc;
    ASSERT_FALSE(Document::Parse(text, false, 2, &doc)) << at;
    EXPECT_EQ((*doc.root().elements().begin()).text(), before + "\"\u00e9\n" + after) << at;
  }
}

}  // namespace
}  // namespace nevrik::json
