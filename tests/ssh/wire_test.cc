/*
 * Checks the Writer and Reader for the SSH wire types by writing values, comparing exact bytes and
 * reading them back. The reader keeps one position that moves only when a read succeeds, which
 * several tests rely on to go on after a failure. Integers and name lists have stricter rules than
 * plain strings, so tables of accepted and refused forms cover them. The last test compares a
 * secret writer with a plain one.
 */
#include "ssh/wire.h"

#include <gtest/gtest.h>

#include "testing.h"

namespace nevrik::ssh {
namespace {

using testing::Hex;

TEST(Wire, IntegersAndStrings) {
  Writer w;
  // The put calls chain and append in order, so the reads below must follow the same sequence. An
  // empty span still writes its four length bytes.
  w.PutByte(7).PutBool(true).PutUint32(0xdeadbeef).PutUint64(0x0102030405060708).PutString("abc").PutString(ByteSpan());
  EXPECT_EQ(w.buffer(), Hex("07 01 deadbeef 0102030405060708 00000003616263 00000000"));

  Reader r(w.buffer());
  uint8_t b = 0;
  bool flag = false;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  // This and the span below are views, not copies, so the writer's buffer has to stay unchanged
  // while they are in use.
  std::string_view text;
  ByteSpan empty;
  ASSERT_TRUE(r.ReadByte(&b).ok());
  ASSERT_TRUE(r.ReadBool(&flag).ok());
  ASSERT_TRUE(r.ReadUint32(&u32).ok());
  ASSERT_TRUE(r.ReadUint64(&u64).ok());
  ASSERT_TRUE(r.ReadText(&text).ok());
  ASSERT_TRUE(r.ReadString(&empty).ok());
  EXPECT_TRUE(r.ExpectEnd().ok());
  EXPECT_EQ(b, 7);
  EXPECT_TRUE(flag);
  EXPECT_EQ(u32, 0xdeadbeef);
  EXPECT_EQ(u64, 0x0102030405060708u);
  EXPECT_EQ(text, "abc");
  EXPECT_TRUE(empty.empty());

  // Any non-zero byte is true.
  Buffer two = Hex("02");
  Reader rb(two);
  ASSERT_TRUE(rb.ReadBool(&flag).ok());
  EXPECT_TRUE(flag);
}

// The steps depend on each other. The failed string read gives back even its length, so all 7
// bytes are still there and an 8-byte read fails. The 4-byte read then takes the length, leaving 3
// bytes: too few for another integer or for 4 raw bytes, but enough for 3.
TEST(Wire, ShortReadsFailAndLeaveTheReaderInPlace) {
  Buffer data = Hex("00000005 6162 63");  // a string claiming 5 bytes, 3 present
  Reader r(data);
  ByteSpan s;
  EXPECT_TRUE(Is(r.ReadString(&s), ErrTruncated));
  EXPECT_EQ(r.position(), 0u);
  uint64_t u64;
  EXPECT_TRUE(Is(r.ReadUint64(&u64), ErrTruncated));
  uint32_t u32;
  ASSERT_TRUE(r.ReadUint32(&u32).ok());
  EXPECT_TRUE(Is(r.ReadUint32(&u32), ErrTruncated));
  EXPECT_TRUE(Is(r.ExpectEnd(), ErrTrailingData));
  ByteSpan raw;
  EXPECT_TRUE(Is(r.ReadBytes(4, &raw), ErrTruncated));
  ASSERT_TRUE(r.ReadBytes(3, &raw).ok());
  EXPECT_TRUE(r.ExpectEnd().ok());
  uint8_t b;
  EXPECT_TRUE(Is(r.ReadByte(&b), ErrTruncated));

  // A length near 2^32 must not wrap any bound.
  Buffer huge = Hex("ffffffff 00");
  // In 32-bit arithmetic 4 + 0xffffffff wraps to 3, which would pass a check against the 5 bytes
  // present.
  Reader rh(huge);
  EXPECT_TRUE(Is(rh.ReadString(&s), ErrTruncated));
}

struct MpintCase {
  const char* magnitude;  // hex, as written by PutMpint
  const char* wire;       // hex
};

TEST(Wire, MpintMinimalForms) {
  // The examples of RFC 4251 section 5 (the non-negative ones).
  const MpintCase cases[] = {
      {"", "00000000"},
      {"7f", "00000001 7f"},
      {"80", "00000002 0080"},
      {"09a378f9b2e332a7", "00000008 09a378f9b2e332a7"},
      {"000080", "00000002 0080"},  // leading zeros of the input are dropped
      {"0000", "00000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.magnitude);
    Writer w;
    // A magnitude whose top bit is set gets a zero byte in front, since it would otherwise read as
    // negative: 80 is written as 0080.
    w.PutMpint(Hex(c.magnitude));
    EXPECT_EQ(w.buffer(), Hex(c.wire));
    Reader r(w.buffer());
    ByteSpan m;
    ASSERT_TRUE(r.ReadMpint(&m).ok());
    // The reader returns the magnitude without sign byte or leading zeros, so the input is
    // stripped the same way before comparing.
    Buffer want = Hex(c.magnitude);
    while (!want.empty() && want[0] == 0) want.erase(want.begin());
    EXPECT_EQ(Buffer(m.begin(), m.end()), want);
  }
}

TEST(Wire, MpintRefusals) {
  struct Case {
    const char* wire;
    bool lenient_ok;      // ReadMpintLenient accepts it
    const char* lenient;  // and its magnitude
  } cases[] = {
      {"00000001 00", true, ""},          // zero is the empty string
      {"00000002 0001", true, "01"},      // superfluous 0x00
      {"00000003 000080", true, "80"},    // two leading zeros
      {"00000001 80", false, ""},         // negative
      {"00000002 edcc", false, ""},       // -0x1234
      {"00000002 ff80", false, ""},       // negative with superfluous 0xff
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    Buffer data = Hex(c.wire);
    Reader strict(data);
    ByteSpan m;
    // The strict reader refuses every row, also those where the string is complete and only the
    // number's form is wrong. It must not have consumed the string by then.
    EXPECT_TRUE(Is(strict.ReadMpint(&m), ErrBadMpint));
    EXPECT_EQ(strict.position(), 0u);
    Reader lenient(data);
    Error e = lenient.ReadMpintLenient(&m);
    // The lenient reader drops any number of leading zeros, so 000080 becomes 80, but it still
    // refuses negative numbers.
    EXPECT_EQ(e.ok(), c.lenient_ok);
    if (c.lenient_ok) {
      EXPECT_EQ(Buffer(m.begin(), m.end()), Hex(c.lenient));
    }
  }
}

TEST(Wire, NameLists) {
  struct Case {
    const char* text;
    bool ok;
    size_t count;
  } cases[] = {
      {"", true, 0},
      {"zlib", true, 1},
      {"zlib,none", true, 2},
      {"a,b,c@example.com", true, 3},
      {",zlib", false, 0},
      {"zlib,", false, 0},
      {"zlib,,none", false, 0},
      {"zl ib", false, 0},
      {"caf\xc3\xa9", false, 0},
      {"tab\t", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Writer w;
    // Writing the text as a plain string allows malformed lists to be built. An empty text is a
    // list of no names, but an empty name at the start, middle or end is refused, as are spaces,
    // control characters and bytes outside ASCII.
    w.PutString(std::string_view(c.text));
    Reader r(w.buffer());
    std::vector<std::string_view> names;
    Error e = r.ReadNameList(&names);
    ASSERT_EQ(e.ok(), c.ok) << e.message();
    if (c.ok) {
      EXPECT_EQ(names.size(), c.count);
      Writer again;
      again.PutNameList(names);
      EXPECT_EQ(again.buffer(), w.buffer());
    } else {
      EXPECT_TRUE(Is(e, ErrBadNameList));
      EXPECT_EQ(r.position(), 0u);
    }
  }
}

// A secret writer grows by its own copies; what it holds must stay exactly
// what a plain writer writes.
TEST(Wire, SecretWriterWritesWhatAPlainOneDoes) {
  Writer plain;
  Writer secret(Writer::Secret{});
  Buffer chunk(300, 0xa5);
  for (int i = 0; i < 40; ++i) {
    for (Writer* w : {&plain, &secret}) {
      w->PutByte(static_cast<uint8_t>(i)).PutUint32(0x01020304).PutUint64(7).PutMpint(Hex("80"));
      // The largest slice is 39 * 7 = 273 bytes, within the 300 of the chunk. Both buffers end at
      // 6380 bytes, written in small steps of changing size.
      w->PutString(ByteSpan(chunk).first(static_cast<size_t>(i) * 7));
    }
  }
  EXPECT_EQ(secret.buffer(), plain.buffer());
  crypto::SecretBuffer taken = secret.TakeSecret();
  // Giving both ends of both ranges makes this compare the lengths as well as the bytes.
  EXPECT_TRUE(std::equal(taken.span().begin(), taken.span().end(), plain.buffer().begin(), plain.buffer().end()));
  EXPECT_TRUE(secret.buffer().empty());
}

}  // namespace
}  // namespace nevrik::ssh
