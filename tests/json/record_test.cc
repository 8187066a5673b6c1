/*
 * Checks reading JSON text into C++ structs and writing them back, against literal texts and exact
 * error messages. A struct takes part through a static JSONFields() that pairs JSON names with
 * member pointers, and both Unmarshal and Marshal work from that list. A failed read gives one
 * Error that can match several sentinels at once, so the tests ask with Is both for those that
 * must be there and for those that must not. Decode is also used alone, on a parsed Document whose
 * root need not be a struct.
 */
#include "json/record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nevrik::json {
namespace {

// Serves both as an array element and as an optional member of Sample. A member missing from the
// text keeps its initializer, so {"name":"e"} leaves count at 0.
struct Inner {
  std::string name;
  uint64_t count = 0;
  static constexpr auto JSONFields() {
    return Fields(Member("name", &Inner::name), Member("count", &Inner::count));
  }
};

struct Sample {
  std::string text;
  uint64_t size = 0;
  int64_t signed_size = 0;
  bool flag = false;
  // Tells absent from empty: null leaves present() false, while "" makes it true with no bytes.
  // Both are written as "".
  Bytes data;
  std::vector<std::string> tags;
  std::vector<Inner> items;
  // An empty optional is left out on writing even without kOmitEmpty, and a held 0 is written.
  std::optional<uint64_t> limit;
  std::optional<std::string> cursor;
  std::optional<Inner> extra;
  RawValue raw;
  static constexpr auto JSONFields() {
    // The order here is the order of the output. Of the two vectors only tags has kOmitEmpty, so
    // an empty tags disappears while an empty items is written as [].
    return Fields(Member("text", &Sample::text), Member("size", &Sample::size),
                  Member("signed_size", &Sample::signed_size), Member("flag", &Sample::flag),
                  Member("data", &Sample::data), Member("tags", &Sample::tags, kOmitEmpty),
                  Member("items", &Sample::items), Member("limit", &Sample::limit),
                  Member("cursor", &Sample::cursor), Member("extra", &Sample::extra),
                  Member("raw", &Sample::raw, kOmitEmpty));
  }
};

TEST(Unmarshal, FillsByExactNameAndIgnoresOthers) {
  Sample s;
  // "Size" differs from "size" in case, so it counts as an unknown name and is skipped, as are
  // "unknown" and the nested "other". The 1e300 inside a skipped value does no harm, since the
  // integer rule applies to declared integer members.
  ASSERT_TRUE(Unmarshal(R"({"text":"h\u00e9","Size":9,"size":7,"signed_size":3,"flag":true,
      "data":"AAA=","tags":["a","b"],"items":[{"name":"x","count":2,"other":[{}]}],
      "limit":0,"cursor":"c","extra":{"name":"e"},"raw":{"k" : [1, 2.0]},"unknown":{"deep":[1e300]}})",
                         &s).ok());
  EXPECT_EQ(s.text, "h\u00e9");
  EXPECT_EQ(s.size, 7u);
  EXPECT_EQ(s.signed_size, 3);
  EXPECT_TRUE(s.flag);
  EXPECT_TRUE(s.data.present());
  EXPECT_EQ(s.data.data(), (Buffer{0, 0}));
  EXPECT_EQ(s.tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.items[0].name, "x");
  EXPECT_EQ(s.items[0].count, 2u);
  EXPECT_EQ(s.limit, std::optional<uint64_t>(0));
  EXPECT_EQ(s.cursor, std::optional<std::string>("c"));
  ASSERT_TRUE(s.extra);
  EXPECT_EQ(s.extra->name, "e");
  // A raw member keeps the bytes of the text, here the space before the colon and the spelling
  // 2.0.
  EXPECT_EQ(s.raw.bytes, R"({"k" : [1, 2.0]})");
}

TEST(Unmarshal, EscapedMemberNameMatches) {
  Sample s;
  ASSERT_TRUE(Unmarshal(R"({"\u0073ize":5})", &s).ok());
  EXPECT_EQ(s.size, 5u);
}

TEST(Unmarshal, NullLeavesFieldsEmpty) {
  Sample s;
  ASSERT_TRUE(Unmarshal(R"({"text":null,"size":null,"flag":null,"data":null,"tags":null,
      "items":null,"limit":null,"cursor":null,"extra":null})",
                         &s).ok());
  EXPECT_EQ(s.text, "");
  EXPECT_EQ(s.size, 0u);
  EXPECT_FALSE(s.data.present());
  EXPECT_FALSE(s.limit);
  EXPECT_FALSE(s.cursor);
  EXPECT_FALSE(s.extra);
}

TEST(Unmarshal, IntegerRule) {
  // The upper bound is 2^53 − 1: 9007199254740991 is taken and the next integer is not. The
  // spelling counts as well as the value, so 1.0, 1e3 and -0 are refused although they are whole
  // numbers. null is taken and leaves the member at 0.
  const std::pair<const char*, bool> cases[] = {
      {"0", true}, {"16777216", true}, {"9007199254740991", true}, {"null", true},
      {"9007199254740992", false}, {"18446744073709551616", false}, {"-0", false}, {"-1", false},
      {"1.0", false}, {"1e3", false}, {"1E0", false}, {"\"1\"", false}, {"true", false}, {"[1]", false},
  };
  for (const auto& [number, ok] : cases) {
    Sample s;
    Error e = Unmarshal(std::string(R"({"size":)") + number + "}", &s);
    EXPECT_EQ(e.ok(), ok) << number;
    if (!ok) {
      EXPECT_TRUE(Is(e, ErrNotJSONText)) << number;
      EXPECT_TRUE(Is(e, ErrIntegerMember)) << number;
      EXPECT_TRUE(Is(e, ErrMemberValue)) << number;
      // Even a string, a boolean or an array in an integer member is reported as an integer
      // failure, not as a type mismatch.
      EXPECT_FALSE(Is(e, ErrMemberType)) << number;
    }
    // A signed member reads by the same rule.
    Sample t;
    EXPECT_EQ(Unmarshal(std::string(R"({"signed_size":)") + number + "}", &t).ok(), ok) << number;
  }
}

TEST(Unmarshal, ByteFieldRule) {
  // A nullopt marks a value that must be refused. In "AAB=" the third character, B, stands for
  // 000001; two bytes use only its upper four bits, so the last 1 is a set spare bit. In the raw
  // literals \n is a JSON escape, so that content ends in a real newline.
  const std::pair<const char*, std::optional<Buffer>> cases[] = {
      {R"("AAA=")", Buffer{0, 0}},
      {R"("")", Buffer{}},
      {R"("AQIDBA==")", Buffer{1, 2, 3, 4}},
      {R"("\u0041AA=")", Buffer{0, 0}},  // the content counts, not its spelling
      {R"("AAB=")", std::nullopt},        // spare bits set
      {R"("AAA")", std::nullopt},         // no padding
      {R"("AA A=")", std::nullopt},
      {R"("AAA=\n")", std::nullopt},
      {R"("AA==AA==")", std::nullopt},
      {R"("_-8=")", std::nullopt},  // URL alphabet
      {"1", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    Sample s;
    Error e = Unmarshal(std::string(R"({"data":)") + value + "}", &s);
    if (want) {
      EXPECT_TRUE(e.ok()) << value << ": " << e.message();
      EXPECT_TRUE(s.data.present()) << value;
      EXPECT_EQ(s.data.data(), *want) << value;
    } else {
      EXPECT_TRUE(Is(e, ErrByteField)) << value;
      EXPECT_TRUE(Is(e, ErrNotJSONText)) << value;
    }
  }
}

TEST(Unmarshal, TypeMismatchesAreMemberTypeErrors) {
  // The mismatch may be in the member itself or in an element of its array, as in "tags":[1].
  const char* cases[] = {
      R"({"text":1})",        R"({"flag":"true"})", R"({"flag":0})",          R"({"tags":"a"})",
      R"({"tags":[1]})",      R"({"items":{}})",    R"({"items":[1]})",       R"({"extra":[]})",
      R"({"cursor":false})",
  };
  for (const char* text : cases) {
    Sample s;
    Error e = Unmarshal(text, &s);
    EXPECT_TRUE(Is(e, ErrMemberType)) << text;
    EXPECT_TRUE(Is(e, ErrNotJSONText)) << text;
    EXPECT_FALSE(Is(e, ErrIntegerMember)) << text;
  }
}

TEST(Unmarshal, FailureNamesTheTopLevelMember) {
  Sample s;
  // The bad value is count in the second item, yet the error names "items": only the outermost
  // member is reported.
  Error e = Unmarshal(R"({"text":"ok","items":[{"name":"a"},{"name":"b","count":1.0}]})", &s);
  ASSERT_FALSE(e.ok());
  const auto* member = As<MemberError>(e);
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(member->name(), "items");
  EXPECT_EQ(e.message(),
            "not a JSON text as the protocol reads one: an integer member is not an integer from 0 to 2^53 − 1, "
            "written as one: a member holds a value the protocol does not take there: \"items\"");
  // A name that needs quoting is quoted with escapes.
  e = Unmarshal(R"({"x":1,"si\u007a\u0065":"x","\"q":1})", &s);
  ASSERT_TRUE(As<MemberError>(e));
  EXPECT_EQ(As<MemberError>(e)->name(), "size");
  EXPECT_EQ(memberError("a\"b\n").message(), "a member holds a value the protocol does not take there: \"a\\\"b\\n\"");
}

TEST(Unmarshal, TextFailuresComeFirst) {
  Sample s;
  // The last text has both a bad integer and a second JSON value after the first. The error is
  // about the text as a whole, so the integer is not what gets reported.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "not a JSON text as the protocol reads one: it is not a JSON object"},
      {R"({"size":1,"size":2})", "not a JSON text as the protocol reads one: an object in it has a member named twice"},
      {R"({"size":1.5}{})", "not a JSON text as the protocol reads one: it is not one JSON text in UTF-8"},
  };
  for (const auto& [text, words] : cases) {
    Error e = Unmarshal(text, &s);
    EXPECT_TRUE(Is(e, ErrNotJSONText));
    EXPECT_FALSE(Is(e, ErrMemberValue));
    EXPECT_EQ(e.message(), words);
  }
}

struct Checked {
  uint64_t n = 0;
  static constexpr auto JSONFields() { return Fields(Member("n", &Checked::n)); }
  // Unmarshal calls this hook on the filled struct, so it can judge values that decoded without
  // error: 3 passes and 4 does not.
  Error TypeCheck() const { return n > 3 ? memberError("n") : Error(); }
};

TEST(Unmarshal, TypeCheckRunsAfterDecodingAndIsReturnedUnchanged) {
  Checked c;
  EXPECT_TRUE(Unmarshal(R"({"n":3})", &c).ok());
  Error e = Unmarshal(R"({"n":4})", &c);
  EXPECT_TRUE(Is(e, ErrMemberValue));
  // The hook's error comes back without the ErrNotJSONText wrapping that decoding failures get.
  EXPECT_FALSE(Is(e, ErrNotJSONText));
  EXPECT_EQ(e.message(), "a member holds a value the protocol does not take there: \"n\"");
}

TEST(Decode, UnplacedFailureHasNoMemberError) {
  Document doc;
  // The result of Parse tests false on success, the reverse of asking ok().
  ASSERT_FALSE(Document::Parse("[1,\"x\"]", false, 32, &doc));
  std::vector<uint64_t> numbers;
  // The root is an array, so there is no member to name when "x" fails as an integer, and the
  // message has two parts instead of three.
  Error e = Decode(doc.root(), &numbers);
  EXPECT_TRUE(Is(e, ErrIntegerMember));
  EXPECT_TRUE(Is(e, ErrNotJSONText));
  EXPECT_FALSE(Is(e, ErrMemberValue));
  EXPECT_EQ(e.message(), std::string(ErrNotJSONText.text) + ": " + std::string(ErrIntegerMember.text));
}

TEST(Marshal, MembersInDeclaredOrderWithOmissions) {
  Sample s;
  EXPECT_EQ(Marshal(s), R"({"text":"","size":0,"signed_size":0,"flag":false,"data":"","items":[]})");
  s.text = "a<b>&c";
  s.size = 9007199254740991;
  // Writing takes a negative number, though reading refuses one, so this sample would not survive
  // a round trip.
  s.signed_size = -2;
  // The bits of fb ff split into 62, 63 and 60, which gives "+/8=" and so covers both characters
  // in which the standard and URL alphabets differ.
  s.data = Bytes(Buffer{0xfb, 0xff});
  s.tags = {"t"};
  s.items = {Inner{"n", 1}};
  s.limit = 0;
  s.extra = Inner{};
  s.raw.bytes = R"({"k":[1,2.0]})";
  EXPECT_EQ(Marshal(s),
            R"({"text":"a\u003cb\u003e\u0026c","size":9007199254740991,"signed_size":-2,"flag":false,)"
            R"("data":"+/8=","tags":["t"],"items":[{"name":"n","count":1}],"limit":0,)"
            R"("extra":{"name":"","count":0},"raw":{"k":[1,2.0]}})");
  // The 19 characters end at the s of "size", just far enough to show that the plain style leaves
  // <, > and & unescaped.
  EXPECT_EQ(Marshal(s, Style::kPlain).substr(0, 19), R"({"text":"a<b>&c","s)");
}

TEST(Marshal, MapsInKeyOrder) {
  std::map<std::string, uint64_t> m{{"b", 2}, {"a", 1}, {"", 0}};
  EXPECT_EQ(Marshal(m), R"({"":0,"a":1,"b":2})");
  Document doc;
  const std::string text = R"({"z":1,"a":null})";
  ASSERT_FALSE(Document::Parse(text, true, 32, &doc));
  std::map<std::string, uint64_t> back;
  ASSERT_TRUE(Decode(doc.root(), &back).ok());
  // A null value does not drop its key: "a" is kept with 0.
  EXPECT_EQ(back, (std::map<std::string, uint64_t>{{"a", 0}, {"z", 1}}));
}

TEST(Marshal, RoundTrip) {
  Sample s;
  s.text = "line\nbreak \u2028 \xff";
  s.data = Bytes(Buffer{1, 2, 3});
  s.cursor = "";
  Sample back;
  ASSERT_TRUE(Unmarshal(Marshal(s), &back).ok());
  // The byte ff is not valid UTF-8 and is written as U+FFFD, so the text comes back changed at
  // that place only.
  EXPECT_EQ(back.text, "line\nbreak \u2028 \uFFFD");
  EXPECT_EQ(back.data, s.data);
  // A held empty string is written as "" and stays distinct from no cursor.
  EXPECT_EQ(back.cursor, std::optional<std::string>(""));
}

}  // namespace
}  // namespace nevrik::json
