#include "json/writer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/record.h"

namespace nevrik::json {
namespace {

std::string Str(std::string_view s, Style style) {
  std::string out;
  AppendString(&out, s, style);
  return out;
}

TEST(Writer, EscapingTable) {
  struct Case {
    std::string in, record, plain;
  };
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"<a>&", R"("\u003ca\u003e\u0026")", R"("<a>&")"},
      {"\u2028\u2029", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"\u00e9\U0001F600\uFFFD", "\"\u00e9\U0001F600\uFFFD\"", "\"\u00e9\U0001F600\uFFFD\""},
      {"a\xff" "b\xc0\xaf", "\"a\uFFFDb\uFFFD\uFFFD\"", "\"a\uFFFDb\uFFFD\uFFFD\""},
      {"\xed\xa0\x80", "\"\uFFFD\uFFFD\uFFFD\"", "\"\uFFFD\uFFFD\uFFFD\""},
      {"\xe2\x80", "\"\uFFFD\uFFFD\"", "\"\uFFFD\uFFFD\""},
      // Escapes with plain bytes between them, so that one block holds
      // several and its plain bytes are copied out between them.
      {"a\nbc\"d<e\x01" "f\xc3\xa9g", "\"a\\nbc\\\"d\\u003ce\\u0001f\u00e9g\"", "\"a\\nbc\\\"d<e\\u0001f\u00e9g\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Str(c.in, Style::kRecord), c.record) << c.in;
    EXPECT_EQ(Str(c.in, Style::kPlain), c.plain) << c.in;
  }
  // The same inside long plain runs, at every place in two blocks of
  // sixteen: what is taken a block at a time writes as what is taken byte
  // by byte.
  auto inner = [](const std::string& quoted) { return quoted.substr(1, quoted.size() - 2); };
  for (const auto& c : cases) {
    for (size_t before = 0; before < 33; ++before) {
      const std::string head(before, 'a'), tail(33 - before, 'z');
      const std::string in = head + c.in + tail;
      EXPECT_EQ(Str(in, Style::kRecord), "\"" + head + inner(c.record) + tail + "\"") << c.in << " after " << before;
      EXPECT_EQ(Str(in, Style::kPlain), "\"" + head + inner(c.plain) + tail + "\"") << c.in << " after " << before;
    }
  }
  // A special byte as the last of a whole block and of the text, and after
  // a text of whole blocks: the end is reached with nothing left unread
  // and nothing read past it.
  for (size_t size : {15u, 16u, 17u, 31u, 32u, 33u}) {
    const std::string plain(size - 1, 'a');
    EXPECT_EQ(Str(plain + "\n", Style::kPlain), "\"" + plain + "\\n\"") << size;
    EXPECT_EQ(Str(plain + "&", Style::kRecord), "\"" + plain + "\\u0026\"") << size;
    EXPECT_EQ(Str(plain + "\xff", Style::kPlain), "\"" + plain + "\uFFFD\"") << size;
    EXPECT_EQ(Str(plain + "a", Style::kPlain), "\"" + plain + "a\"") << size;
  }
}

TEST(Writer, CompactValuesAndCommas) {
  Writer w(Style::kPlain);
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Uint(18446744073709551615u);
  w.Int(-9223372036854775807 - 1);
  w.Bool(true);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Raw(R"({"x":1})");
  w.EndArray();
  w.Key("b");
  w.String("");
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"a":[18446744073709551615,-9223372036854775808,true,null,{},[],{"x":1}],"b":""})");
}

TEST(ObjectWriter, MembersInOrderAndAbsentOnesLeftOut) {
  Writer w(Style::kPlain);
  {
    ObjectWriter obj(w);
    obj.Member("type", "sent")
        .Member("alias", std::optional<std::string>())
        .Member("size", uint64_t{3})
        .Member("detail", std::string("a<b"))
        .Member("list", std::vector<std::string>{})
        .RawMember("envelope", R"({"v":1})");
  }
  EXPECT_EQ(w.str(), R"({"type":"sent","size":3,"detail":"a<b","list":[],"envelope":{"v":1}})");
}

}  // namespace
}  // namespace nevrik::json
