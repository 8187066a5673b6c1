#include "base/text.h"

#include <numeric>
#include <utility>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/bytes.h"
#include "base/timefmt.h"

namespace nevrik {
namespace {

// Expected values are what Go's fmt prints for %q and %.Nq.
TEST(Quote, MatchesGoQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"caf\u00e9", "\"caf\u00e9\""},
      {"\u200b\u2028\ufeff", R"("\u200b\u2028\ufeff")"},
      {"\U0001F600", "\"\U0001F600\""},
      {"\U000E0001", R"("\U000e0001")"},
      {"\xe2\x82", R"("\xe2\x82")"},          // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is not UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\u00a0\u00ad", R"("\u00a0\u00ad")"},
      {"\ufffd", "\"\ufffd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Quote, PrefixCountsCharacters) {
  EXPECT_EQ(QuotePrefix("ab\xff" "cd", 3), R"("ab\xff")");
  EXPECT_EQ(QuotePrefix("\u00e9\u00e9\u00e9", 2), "\"\u00e9\u00e9\"");
  EXPECT_EQ(QuotePrefix("short", 40), R"("short")");
}

TEST(UTF8, Validation) {
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("caf\u00e9 \U0010FFFF"));
  for (std::string bad : {"\x80", "\xc2", "\xe0\x80\x80", "\xed\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80"})
    EXPECT_FALSE(ValidUTF8(bad)) << Quote(bad);
  // Inside and across the runs of ASCII stepped over sixteen and
  // sixty-four bytes at a time: every offset of a bad byte, a cut sequence
  // and a whole one is found, up to the last byte, and so after a good
  // rune, from which the scan steps on again.
  for (size_t at = 0; at <= 137; ++at) {
    std::string ascii(140, 'a');
    for (std::string_view piece : {"\x80", "\xe2\x82", "\xed\xa0\x80"}) {
      std::string s = ascii;
      s.insert(at, piece);
      EXPECT_FALSE(ValidUTF8(s)) << at << " " << Quote(s);
      EXPECT_FALSE(ValidUTF8(ascii.substr(0, at) + std::string(piece))) << at;
      EXPECT_FALSE(ValidUTF8("\u00e9" + s)) << at << " " << Quote(s);
    }
    std::string good = ascii;
    good.insert(at, "\xe2\x82\xac");
    EXPECT_TRUE(ValidUTF8(good)) << at;
  }
  EXPECT_EQ(DecodeRune("\xf0\x9f\x98\x80").rune, U'\U0001F600');
  EXPECT_EQ(DecodeRune("\xf0\x9f\x98\x80").width, 4u);
}

TEST(Base64, RoundTripsInAllForms) {
  Buffer data;
  for (int n = 0; n < 20; ++n) {
    for (auto form : {Base64::kStd, Base64::kStdRaw, Base64::kUrl, Base64::kUrlRaw}) {
      std::string text = Base64Encode(data, form);
      EXPECT_EQ(text.size(), Base64EncodedSize(data.size(), form));
      auto back = Base64Decode(text, form);
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_EQ(*back, data);
    }
    data.push_back(static_cast<uint8_t>(0xf8 + n));
  }
  EXPECT_EQ(Base64Encode(AsBytes("\xfb\xff"), Base64::kStd), "+/8=");
  EXPECT_EQ(Base64Encode(AsBytes("\xfb\xff"), Base64::kUrlRaw), "-_8");
}

// The allocation-free forms agree with the others and stay inside the
// bounds they promise.
TEST(Base64, IntoCallerStorage) {
  for (size_t n = 0; n < 12; ++n) {
    Buffer data(n);
    std::iota(data.begin(), data.end(), uint8_t{0xf0});
    for (auto form : {Base64::kStd, Base64::kStdRaw, Base64::kUrl, Base64::kUrlRaw}) {
      std::string text(Base64EncodedSize(n, form), '?');
      Base64EncodeTo(data, form, text);
      EXPECT_EQ(text, Base64Encode(data, form));
      Buffer out(Base64DecodedMaxSize(text.size()));
      auto got = Base64DecodeTo(text, form, out);
      ASSERT_TRUE(got.has_value());
      out.resize(*got);
      EXPECT_EQ(out, data);
    }
  }
  Buffer out(8);
  EXPECT_FALSE(Base64DecodeTo("Zm9v!A==", Base64::kStd, out).has_value());
}

TEST(Base64, RefusesEveryNonCanonicalSpelling) {
  struct Case {
    const char* text;
    Base64 form;
  } bad[] = {
      {"Zm9", Base64::kStd},       // missing padding
      {"Zm9v=", Base64::kStd},     // extra padding
      {"Zm8==", Base64::kStd},     // wrong amount of padding
      {"Zm9=", Base64::kStdRaw},   // padding where none is written
      {"Zm9=v", Base64::kStd},     // padding inside
      {"Zm9\n", Base64::kStdRaw},  // line feed
      {"Zm 9", Base64::kStdRaw},   // space
      {"Zh==", Base64::kStd},      // non-zero unused bits
      {"Zm9w", Base64::kUrlRaw},   // fine, control case below
      {"Z", Base64::kStdRaw},      // impossible length
      {"+/8=", Base64::kUrl},      // standard alphabet in URL form
      {"-_8=", Base64::kStd},      // URL alphabet in standard form
      {"====", Base64::kStd},
  };
  for (const auto& c : bad) {
    bool good_control = std::string_view(c.text) == "Zm9w";
    EXPECT_EQ(Base64Decode(c.text, c.form).has_value(), good_control) << c.text;
  }
}

TEST(Hex, EncodeDecode) {
  EXPECT_EQ(HexEncode(AsBytes(std::string_view("\x00\xab\xff", 3))), "00abff");
  Buffer b;
  EXPECT_TRUE(HexDecode("00ABff", &b));
  EXPECT_EQ(b, (Buffer{0, 0xab, 0xff}));
  EXPECT_FALSE(HexDecode("abc", &b));
  EXPECT_FALSE(HexDecode("zz", &b));
}

TEST(TimeStamps, FormatAndParse) {
  EXPECT_EQ(FormatUnixUTC(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatUnixUTC(784111777), "1994-11-06T08:49:37Z");
  EXPECT_EQ(FormatUnixUTC(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(FormatUnixUTC(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(FormatUTC(FromUnixSeconds(784111777) + std::chrono::milliseconds(999)), "1994-11-06T08:49:37Z");
  // The edges of the four-digit years, written digit by digit, and the
  // years beyond them in snprintf's form.
  const std::pair<int64_t, const char*> years[] = {
      {-62167219200, "0000-01-01T00:00:00Z"}, {-62135596800, "0001-01-01T00:00:00Z"},
      {-30625817104, "0999-07-04T12:34:56Z"}, {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"}, {-62167219201, "-001-12-31T23:59:59Z"},
  };
  for (const auto& [s, text] : years) EXPECT_EQ(FormatUnixUTC(s), text) << s;
  EXPECT_EQ(ParseUTC("1994-11-06T08:49:37Z"), 784111777);
  EXPECT_EQ(ParseUTC("2000-02-29T00:00:00Z"), 951782400);
  for (const char* bad : {"1994-11-06T08:49:37", "1994-11-06 08:49:37Z", "1994-11-06T08:49:60Z", "1900-02-29T00:00:00Z",
                          "1994-13-06T08:49:37Z", "1994-11-06T08:49:37z", "1994-11-06T08:49:37+00:00",
                          "199a-11-06T08:49:37Z"})
    EXPECT_FALSE(ParseUTC(bad).has_value()) << bad;
}

TEST(Durations, CommonTextForm) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {1000000, "1ms"},
      {1500000, "1.5ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {90000000000, "1m30s"},
      {3600000000000, "1h0m0s"},
      {93603000000005, "26h0m3.000000005s"},
      {-60000000000, "-1m0s"},
      {-1, "-1ns"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

}  // namespace
}  // namespace nevrik
