#include "age/bech32.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace nevrik::age {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(Bech32, AcceptsTheBip173ValidStrings) {
  for (std::string text : {
           "A12UEL5L",
           "a12uel5l",
           "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
           "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
           "11qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqc8247j",
           "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w",
           "?1ezyfcl",
       }) {
    SCOPED_TRACE(text);
    Result<Bech32Data> d = Bech32Decode(text);
    ASSERT_TRUE(d.ok()) << d.error().message();
    // Encoding gives the lower-case text back.
    EXPECT_EQ(Bech32Encode(d->hrp, d->data.span()), Lower(text));
  }
}

TEST(Bech32, RefusesTheBip173InvalidStrings) {
  for (std::string text : std::vector<std::string>{
           std::string("\x20") + "1nwldj5",  // a space in the human-readable part
           std::string("\x7f") + "1axkwrx",
           std::string("an84characterslonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1569pvx"
                       "\x80"),
           "pzry9x0s0muk",  // no separator
           "1pzry9x0s0muk",  // empty human-readable part
           "x1b4n0q5v",      // "b" is not a data character
           "li1dgmt3",       // checksum too short
           "A1G7SGD8",       // checksum over the upper-case form
           "10a06t8",
           "1qzzfhee",
           "a12UEL5L",  // mixed case
       }) {
    SCOPED_TRACE(text);
    Result<Bech32Data> d = Bech32Decode(text);
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(Is(d.error(), ErrBech32));
  }
}

TEST(Bech32, RoundTripsAnyLengthInEitherCase) {
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 31u, 32u, 33u, 100u, 1216u}) {
    SCOPED_TRACE(n);
    Buffer data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
    for (bool upper : {false, true}) {
      std::string text = Bech32Encode("age-secret-key-pq-", data, upper);
      Result<Bech32Data> d = Bech32Decode(text);
      ASSERT_TRUE(d.ok()) << d.error().message();
      EXPECT_EQ(d->hrp, "age-secret-key-pq-");
      EXPECT_EQ(Buffer(d->data.span().begin(), d->data.span().end()), data);
    }
  }
  // A hybrid recipient's length: far past BIP 173's 90 characters.
  EXPECT_EQ(Bech32Encode("age1pq", Buffer(1216)).size(), 1959u);
}

// A text over the given 5-bit values with a correct checksum, made here
// from the BIP 173 definition, so that bad padding can be tried alone.
std::string WithChecksum(std::string_view hrp, const std::vector<uint8_t>& values) {
  constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  auto polymod = [](const std::vector<uint8_t>& v) {
    uint32_t chk = 1;
    for (uint8_t x : v) {
      uint32_t top = chk >> 25;
      chk = (chk & 0x1ffffff) << 5 ^ x;
      const uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
      for (int i = 0; i < 5; ++i) chk ^= ((top >> i) & 1) ? gen[i] : 0;
    }
    return chk;
  };
  std::vector<uint8_t> all;
  for (char c : hrp) all.push_back(static_cast<uint8_t>(c) >> 5);
  all.push_back(0);
  for (char c : hrp) all.push_back(static_cast<uint8_t>(c) & 31);
  all.insert(all.end(), values.begin(), values.end());
  all.insert(all.end(), 6, 0);
  uint32_t chk = polymod(all) ^ 1;
  std::string out(hrp);
  out += '1';
  for (uint8_t v : values) out += kCharset[v];
  for (int i = 0; i < 6; ++i) out += kCharset[(chk >> (5 * (5 - i))) & 31];
  return out;
}

TEST(Bech32, RefusesDataThatIsNotWholeZeroPaddedBytes) {
  // Two values hold one byte and 2 padding bits; three leave 7 bits over.
  Result<Bech32Data> d = Bech32Decode(WithChecksum("x", {31, 28}));
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->data.size(), 1u);
  EXPECT_EQ(d->data[0], 0xff);
  EXPECT_TRUE(Is(Bech32Decode(WithChecksum("x", {31, 29})).error(), ErrBech32));  // a padding bit set
  EXPECT_TRUE(Is(Bech32Decode(WithChecksum("x", {31, 28, 0})).error(), ErrBech32));  // 7 bits over
  EXPECT_TRUE(Bech32Decode(WithChecksum("x", {0, 0, 0, 0})).ok());  // 2 bytes and 4 zero bits
}

TEST(Bech32, RefusesAChangedCharacter) {
  std::string text = Bech32Encode("age1pq", Buffer(1216, 7));
  for (size_t i : {size_t{7}, text.size() / 2, text.size() - 1}) {
    std::string bad = text;
    bad[i] = bad[i] == 'q' ? 'p' : 'q';
    EXPECT_TRUE(Is(Bech32Decode(bad).error(), ErrBech32)) << i;
  }
}

TEST(Bech32, EncodeRefusesAnUpperCaseOrEmptyPrefix) {
  EXPECT_EQ(Bech32Encode("", Buffer{1}), "");
  EXPECT_EQ(Bech32Encode("Age", Buffer{1}), "");
}

}  // namespace
}  // namespace nevrik::age
