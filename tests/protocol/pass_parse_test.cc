/*
 * Checks how ParsePass reads the text of a pass: the scheme, then a comma-separated list of
 * parameters, then the meaning of each value. Value and Std build a good text from the shared
 * kAddr and kSig, and the tests bend that text one way at a time. Accepted texts must give the
 * same address, time and signature whatever their spelling. Refused ones must give an exact
 * message, so a change of wording in the parser breaks these tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "protocol/pass.h"
#include "protocol/timestamp.h"

namespace nevrik::protocol {
namespace {

const std::string kAddr = "n_" + std::string(64, 'Q');
// The armor's body is a mere AAAA: ParsePass undoes the base64 and does not judge what the armor
// holds.
const std::string kSig = Base64Encode(AsBytes("-----BEGIN SSH SIGNATURE-----\nAAAA\n-----END SSH SIGNATURE-----\n"),
                                      Base64::kStd);

std::string Value(const std::string& params) { return "nevrik-pass " + params; }
std::string Std() {
  return "address=\"" + kAddr + "\", not_after=\"2025-01-01T00:10:00Z\", signature=\"" + kSig + "\"";
}

TEST(ParsePassTest, Reads) {
  // Between them these vary the case of the scheme and names, the order of parameters, the spacing
  // around commas and equals signs, and the quoting.
  const std::string accepted[] = {
      Value(Std()),
      "NEVRIK-PASS Address=\"" + kAddr + "\", NOT_AFTER=\"2025-01-01T00:10:00Z\", Signature=\"" + kSig + "\"",
      Value(", " + Std()),           // a leading empty element
      Value(" \t, " + Std()),
      Value(Std() + " ,, "),         // trailing and empty elements
      " \t" + Value(Std()) + "\t ",  // outer spaces and tabs trimmed
      Value("signature=\"" + kSig + "\",not_after = \"2025-01-01T00:10:00Z\" ,address=\"" + kAddr + "\""),
      Value("address=" + kAddr + ", not_after=\"2025-01-01T00:10:00Z\", signature=\"" + kSig + "\""),  // token value
  };
  for (const std::string& v : accepted) {
    Result<Pass> p = ParsePass(v);
    ASSERT_TRUE(p.ok()) << v << "\n" << p.error().message();
    EXPECT_EQ(p->address().String(), kAddr);
    EXPECT_EQ(FormatTime(p->not_after()), "2025-01-01T00:10:00Z");
    EXPECT_EQ(p->signature(), "-----BEGIN SSH SIGNATURE-----\nAAAA\n-----END SSH SIGNATURE-----\n");
  }
}

TEST(ParsePassTest, Refuses) {
  const std::string sig = "signature=\"" + kSig + "\"";
  // Starts with the quote that closes the address, so a case can put a bad byte inside the quoted
  // value just before it.
  const std::string tail = "\", not_after=\"2025-01-01T00:10:00Z\", " + sig;
  struct Case {
    std::string value;
    std::string words;  // the reason before the reminder of the form
  } cases[] = {
      {"basic abc", "its scheme is not nevrik-pass"},
      {"nevrik-pass", "it has no parameters"},
      {"nevrik-passaddress=x", "its scheme is not nevrik-pass"},
      {Value("\taddress=\"" + kAddr + tail), "a parameter's name is not a token"},
      {Value("address\"" + kAddr + tail), "a parameter has no value"},
      {Value("address=\"" + kAddr + "\\" + tail), "a quoted value holds a backslash"},
      {Value("address=\"" + kAddr + "\x01" + tail), "a quoted value holds a control character"},
      {Value("address=\"" + kAddr + "\x7f" + tail), "a quoted value holds a control character"},
      {Value("address=\"" + kAddr), "a quoted value is not closed"},
      {Value("address=, " + sig), "a value is neither a token nor a quoted-string"},
      {Value("address=\"" + kAddr + "\" not_after=\"2025-01-01T00:10:00Z\""), "its parameters are not a list"},
      {Value(Std() + ", realm=\"x\""), "it has a parameter a pass has not"},
      {Value(Std() + ", ADDRESS=\"" + kAddr + "\""), "it names a parameter twice"},
      {Value("address=\"" + kAddr + "\", not_after=\"2025-01-01T00:10:00Z\""), "it lacks a parameter"},
      {Value(",,"), "it lacks a parameter"},
  };
  for (const Case& c : cases) {
    Result<Pass> p = ParsePass(c.value);
    ASSERT_FALSE(p.ok()) << c.value;
    EXPECT_TRUE(Is(p.error(), ErrBadPass));
    // The full text is compared. Faults in the form carry the reminder after the reason;
    // RefusesValues shows that faults in a value do not.
    EXPECT_EQ(p.error().message(), "bad pass: " + c.words +
                                       "; a pass is nevrik-pass address=\"\u2026\", not_after=\"\u2026\", "
                                       "signature=\"\u2026\"")
        << c.value;
  }
}

TEST(ParsePassTest, RefusesValues) {
  // These texts are well-formed lists, so each refusal comes from reading a value. In AB== the one
  // byte takes all 6 bits of A and 2 bits of B, and the 4 bits left over are 0001, not zero.
  struct Case {
    std::string value;
    std::string words;
  } cases[] = {
      {Value("address=\"n_short\", not_after=\"2025-01-01T00:10:00Z\", signature=\"" + kSig + "\""),
       "its address is not an address"},
      {Value("address=\"" + kAddr + "\", not_after=\"2025-01-01T00:10:00.5Z\", signature=\"" + kSig + "\""),
       "its not_after is not a time"},
      {Value("address=\"" + kAddr + "\", not_after=\"2025-01-01T00:10:00Z\", signature=\"ab\tcd\""),
       "its signature is not base64"},
      {Value("address=\"" + kAddr + "\", not_after=\"2025-01-01T00:10:00Z\", signature=\"AB==\""),
       "its signature is not base64"},  // non-zero unused bits
      {Value("address=\"" + kAddr + "\", not_after=\"2025-01-01T00:10:00Z\", signature=\"===\""),
       "its signature is not base64"},
      {Value("address=\"" + kAddr + "\", not_after=\"2025-01-01T00:10:00Z\", signature=\"\""),
       "its signature is not base64"},
      {Value("address=\"" + kAddr + "\", not_after=\"2025-01-01T00:10:00Z\", signature=\"AAA\""),
       "its signature is not base64"},  // missing padding
  };
  for (const Case& c : cases) {
    Result<Pass> p = ParsePass(c.value);
    ASSERT_FALSE(p.ok()) << c.value;
    EXPECT_EQ(p.error().message(), "bad pass: " + c.words) << c.value;
  }
}

TEST(ParsePassTest, StampsPastTimeKeepTheirSecond) {
  Result<Pass> p = ParsePass("nevrik-pass address=\"" + kAddr + "\", not_after=\"4050-01-01T00:10:00Z\", signature=\"" +
                             kSig + "\"");
  ASSERT_TRUE(p.ok());
  // Time cannot hold the year 4050, so not_after() gives Time::max(). The exact second is still
  // there in not_after_unix(), and the text written by Authorization() keeps the year 4050.
  EXPECT_EQ(p->not_after(), Time::max());
  Result<Pass> again = ParsePass(p->Authorization());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->not_after_unix(), p->not_after_unix());
  EXPECT_NE(p->Authorization().find("not_after=\"4050-01-01T00:10:00Z\""), std::string::npos);
}

TEST(ParsePassTest, LengthBound) {
  std::string v = Value(Std());
  // Trailing spaces are trimmed, so they add length without changing the pass. The text must start
  // no longer than kMaxPassSize, or the unsigned subtraction wraps.
  v.append(kMaxPassSize - v.size(), ' ');
  EXPECT_TRUE(ParsePass(v).ok());
  // One space past the limit is refused, although trimming would bring the text back within it:
  // the length is that of the text as received.
  v += ' ';
  Result<Pass> p = ParsePass(v);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "bad pass: it is longer than a pass can be");
}

}  // namespace
}  // namespace nevrik::protocol
