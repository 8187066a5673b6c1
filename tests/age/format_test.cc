/*
 * Round-trips age headers through the writer and the parser, then feeds the parser cut and
 * malformed texts. AppendHeader writes stanzas and a MAC into a buffer, and ReadHeader returns the
 * stanzas, the MAC and two lengths: the whole header, and the part the MAC covers. HeaderMac, run
 * again over that part, ties both sides together. The refusing tests accept no error class but
 * ErrHeader.
 */
#include "age/format.h"

#include <gtest/gtest.h>

#include <string>

namespace nevrik::age {
namespace {

FileKey TestKey() {
  FileKey k;
  for (size_t i = 0; i < k.size(); ++i) k.bytes[i] = static_cast<uint8_t>(i);
  return k;
}

std::vector<Stanza> TestStanzas() {
  std::vector<Stanza> stanzas;
  // Bodies around the 48-byte line: a multiple of 48 ends with an empty line.
  for (size_t n : {0u, 1u, 47u, 48u, 49u, 96u}) {
    Stanza s;
    s.type = "t" + std::to_string(n);
    // Odd sizes (1, 47, 49) carry arguments and even ones carry none, so both forms of the stanza
    // line are read back.
    if (n % 2) s.args = {"a", std::string(100, '~')};
    for (size_t i = 0; i < n; ++i) s.body.push_back(static_cast<uint8_t>(i * 7));
    stanzas.push_back(std::move(s));
  }
  return stanzas;
}

TEST(Header, RoundTripsAndItsMacCoversThroughTheDashes) {
  std::vector<Stanza> stanzas = TestStanzas();
  Buffer file;
  ASSERT_TRUE(AppendHeader(stanzas, TestKey(), file).ok());
  EXPECT_EQ(file.size(), HeaderSize(stanzas));
  std::string text(AsText(file));
  // 48 bytes: one full line, then the empty final line.
  size_t at = text.find("-> t48\n") + 7;
  // 48 bytes make 48 / 3 * 4 = 64 base64 characters, so the line's end is at + 64 and the next
  // byte is already the empty line's.
  EXPECT_EQ(text.find('\n', at), at + 64);
  EXPECT_EQ(text[at + 65], '\n');
  file.push_back('x');  // the payload is not read

  Result<Header> h = ReadHeader(file);
  ASSERT_TRUE(h.ok()) << h.error().message();
  ASSERT_EQ(h->stanzas.size(), stanzas.size());
  for (size_t i = 0; i < stanzas.size(); ++i) {
    EXPECT_EQ(h->stanzas[i].type, stanzas[i].type);
    EXPECT_EQ(h->stanzas[i].args, stanzas[i].args);
    EXPECT_EQ(h->stanzas[i].body, stanzas[i].body);
  }
  EXPECT_EQ(h->size, file.size() - 1);
  // The MAC's input stops right after the three dashes, before the space.
  EXPECT_EQ(text.substr(h->mac_input_size - 3, 4), "--- ");
  EXPECT_EQ(h->mac, *HeaderMac(TestKey(), ByteSpan(file).first(h->mac_input_size)));
}

TEST(Header, EveryTruncationIsAHeaderFailure) {
  Buffer file;
  ASSERT_TRUE(AppendHeader(TestStanzas(), TestKey(), file).ok());
  // The longest cut lacks just the final newline, and even that is refused.
  for (size_t n = 0; n < file.size(); ++n) {
    Result<Header> h = ReadHeader(ByteSpan(file).first(n));
    ASSERT_FALSE(h.ok()) << n;
    EXPECT_TRUE(Is(h.error(), ErrHeader));
  }
}

TEST(Header, RefusesMalformedHeaders) {
  // 43 base64 characters hold 258 bits, two more than the MAC. 'A' is value 0 and leaves those two
  // clear; 'B' is value 1 and sets the last one.
  const std::string mac = "--- " + std::string(43, 'A') + "\n";
  for (std::string text : std::vector<std::string>{
           "age-encryption.org/v1\n" + mac,                       // no stanza
           "age-encryption.org/v1\n-> a\n\n---  " + mac.substr(4),  // two spaces before the MAC
           "age-encryption.org/v1\n-> a\n\n--- " + std::string(42, 'A') + "\n",
           "age-encryption.org/v1\n-> a\n\n--- " + std::string(43, 'B') + "\n",  // bits past 256 set
           "age-encryption.org/v1\n-> a  b\n\n" + mac,                           // empty argument
           "age-encryption.org/v1\n-> a \n\n" + mac,
           "age-encryption.org/v1\n->\n\n" + mac,
           "age-encryption.org/v1\n-> a\xc3\xa9\n\n" + mac,  // not ASCII
           "age-encryption.org/v1\n-> a\nAA==\n" + mac,       // padded base64
           "age-encryption.org/v1\n-> a\n" + std::string(65, 'A') + "\n" + mac,
           "age-encryption.org/v1\n-> a\n\n\n" + mac,  // two final lines
           "age-encryption.org/v1 \n-> a\n\n" + mac,
       }) {
    SCOPED_TRACE(text);
    Result<Header> h = ReadHeader(AsBytes(text));
    ASSERT_FALSE(h.ok());
    EXPECT_TRUE(Is(h.error(), ErrHeader));
  }
  // The control case: the same frame with a sound stanza parses. ReadHeader takes no key, so the
  // made-up MAC is not what fails the texts above.
  EXPECT_TRUE(ReadHeader(AsBytes("age-encryption.org/v1\n-> a\n\n" + mac)).ok());
}

}  // namespace
}  // namespace nevrik::age
