/*
 * Covers the wire form of signatures: the outer record of format, blob and remaining bytes, and
 * the pair of integers inside an ECDSA blob. Hand-written bytes fix the exact encoding and the
 * refusals, and a live signer then shows which values of s the verifier accepts.
 */
#include "ssh/signature.h"

#include <gtest/gtest.h>

#include "crypto/signature.h"
#include "ssh/public_key.h"
#include "ssh/signer.h"
#include "testing.h"

namespace nevrik::ssh {
namespace {

using testing::Hex;

TEST(Signature, RecordsRoundTripWithWhatFollowsTheBlob) {
  // Eleven bytes of format name, two of blob, then five bytes without a length prefix that must
  // land in rest.
  Buffer record = Hex("0000000b 7373682d65643235353139 00000002 abcd 01 00000007");
  auto sig = ParseSignature(record);
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(sig->format, "ssh-ed25519");
  EXPECT_EQ(sig->blob, Hex("abcd"));
  EXPECT_EQ(sig->rest, Hex("01 00000007"));
  EXPECT_EQ(MarshalSignature(*sig), record);

  // The sum, 21, is where the blob ends. A cut exactly there would be a complete record with an
  // empty rest, so the loop stops before it.
  for (size_t n = 0; n < 4 + 11 + 4 + 2; ++n)
    EXPECT_TRUE(Is(ParseSignature(ByteSpan(record).first(n)).error(), ErrMalformedSignature)) << n;
}

TEST(Signature, EcdsaBlobs) {
  // r with its top bit set takes a 0x00; s with leading zeros loses them.
  Buffer blob = EcdsaSignatureBlob(Hex("80ff"), Hex("000001"));
  EXPECT_EQ(blob, Hex("00000003 0080ff 00000001 01"));
  auto rs = ParseEcdsaSignatureBlob(blob);
  ASSERT_TRUE(rs.ok());
  EXPECT_EQ(Buffer(rs->r.begin(), rs->r.end()), Hex("80ff"));
  EXPECT_EQ(Buffer(rs->s.begin(), rs->s.end()), Hex("01"));

  // In order: s is absent, a byte follows s, r has needless zeros, and r is negative because its
  // top bit is set.
  for (const char* bad : {"00000003 0080ff", "00000003 0080ff 00000001 01 00", "00000003 000001 00000001 01",
                          "00000001 80 00000001 01"})
    EXPECT_FALSE(ParseEcdsaSignatureBlob(Hex(bad)).ok()) << bad;
}

TEST(Signature, EcdsaSignatureWithHighSAndItsLowForm) {
  auto signer = GenerateEcdsaP256Signer();
  ASSERT_TRUE(signer.ok());
  const Buffer msg = ToBuffer("m");
  auto sig = (*signer)->Sign(msg);
  ASSERT_TRUE(sig.ok());
  auto rs = ParseEcdsaSignatureBlob(sig->blob);
  ASSERT_TRUE(rs.ok());
  // n - s: the other valid s.
  const auto& n = crypto::P256Order();
  Buffer s(32, 0);
  // Parsed integers have no leading zeros, so s may be shorter than 32 bytes and must be aligned
  // to the right.
  std::copy(rs->s.begin(), rs->s.end(), s.end() - static_cast<ptrdiff_t>(rs->s.size()));
  Buffer other(32);
  int borrow = 0;
  // Subtracts from the last byte upwards, as the numbers are big-endian. For 0x10 - 0x20, d is
  // -16, so the byte becomes 240 and 1 is borrowed from the next.
  for (size_t i = 32; i-- > 0;) {
    int d = n[i] - s[i] - borrow;
    borrow = d < 0;
    other[i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
  }
  Signature flipped = *sig;
  flipped.blob = EcdsaSignatureBlob(rs->r, other);
  EXPECT_TRUE((*signer)->public_key().Verify(msg, flipped).ok());
  // Zero and n itself are no valid s.
  flipped.blob = EcdsaSignatureBlob(rs->r, Buffer());
  EXPECT_FALSE((*signer)->public_key().Verify(msg, flipped).ok());
  flipped.blob = EcdsaSignatureBlob(rs->r, n);
  EXPECT_FALSE((*signer)->public_key().Verify(msg, flipped).ok());
}

}  // namespace
}  // namespace nevrik::ssh
