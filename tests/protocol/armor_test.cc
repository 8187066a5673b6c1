/*
 * Checks the text armor around an SSH signature: base64 in lines of 70 between a BEGIN and an END
 * line. Armor is compared with text built by hand and read back through DearmorText, which is then
 * given damaged texts. Each damaged text must produce the error of the first rule it breaks.
 */
#include "protocol/armor.h"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"

namespace nevrik::protocol {
namespace {

const std::string kBegin = "-----BEGIN SSH SIGNATURE-----\n";
const std::string kEnd = "-----END SSH SIGNATURE-----\n";

Buffer Bytes(size_t n) {
  Buffer b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

TEST(ArmorTest, LinesOfSeventy) {
  // The sizes sit around line breaks: 52 bytes make 72 characters and spill onto a second line,
  // 105 make 140 and fill two lines, and 106 make 144 and need a third.
  for (size_t n : {1u, 52u, 53u, 105u, 106u, 300u}) {
    Buffer blob = Bytes(n);
    std::string b64 = Base64Encode(blob, Base64::kStd);
    std::string want = kBegin;
    for (size_t i = 0; i < b64.size(); i += 70) want += b64.substr(i, 70) + "\n";
    want += kEnd;
    EXPECT_EQ(Armor(blob), want) << n;
    Result<Buffer> back = DearmorText(want);
    ASSERT_TRUE(back.ok()) << n;
    EXPECT_EQ(*back, blob);
  }
  // 105 bytes are exactly two lines: the second is followed directly by the END line.
  std::string two = Armor(Bytes(105));
  // A full line is 70 characters and a line feed, hence 71.
  EXPECT_EQ(two.size(), kBegin.size() + 2 * 71 + kEnd.size());
  EXPECT_EQ(two.find("\n\n"), std::string::npos);
}

TEST(ArmorTest, TextRules) {
  const std::string body = Base64Encode(Bytes(60), Base64::kStd);  // 80 characters
  const std::string good = kBegin + body.substr(0, 70) + "\n" + body.substr(70) + "\n" + kEnd;
  ASSERT_TRUE(DearmorText(good).ok());
  // The rules apply in order: length, BEGIN line, END line, then base64. So 948 line feeds count
  // as too long rather than as lacking a BEGIN line, and a carriage return after BEGIN is reported
  // before the one near END. Dropping one of the 80 body characters leaves 79, which is not a
  // whole number of base64 groups.
  struct Case {
    std::string text;
    const Sentinel* want;
  } cases[] = {
      {good + std::string(948 - good.size(), 'A'), &ErrSignatureTooLong},
      {std::string(948, '\n'), &ErrSignatureTooLong},
      {"-----BEGIN SSH SIGNATURE-----\r\n" + body + "\r\n-----END SSH SIGNATURE-----\r\n", &ErrArmorBegin},
      {" " + good, &ErrArmorBegin},
      {"-----BEGIN SSH SIGNATURE-----", &ErrArmorBegin},
      {"", &ErrArmorBegin},
      {good + "\n", &ErrArmorEnd},                          // blank line after END
      {good.substr(0, good.size() - 1), &ErrArmorEnd},      // no final LF
      {kBegin + kEnd, &ErrArmorEnd},                        // END may not use the BEGIN line's LF
      {kBegin + body + "\n-----END SSH SIGNATURE----- \n", &ErrArmorEnd},
      {kBegin + body + "\n" + kEnd + "x\n", &ErrArmorEnd},
      {kBegin + body.substr(0, 70) + "\r\n" + body.substr(70) + "\n" + kEnd, &ErrArmorBase64},
      {kBegin + body.substr(0, 70) + " " + body.substr(70) + "\n" + kEnd, &ErrArmorBase64},
      {kBegin + body.substr(1) + "\n" + kEnd, &ErrArmorBase64},
      {kBegin + "AB==\n" + kEnd, &ErrArmorBase64},  // unused bits set
  };
  for (const Case& c : cases) {
    Result<Buffer> r = DearmorText(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_TRUE(Is(r.error(), *c.want)) << c.text << " gave " << r.error().message();
  }
  EXPECT_EQ(Error(ErrArmorBegin).message(), "a signature starts with -----BEGIN SSH SIGNATURE-----");
}

}  // namespace
}  // namespace nevrik::protocol
