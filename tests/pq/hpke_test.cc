/*
 * Checks base-mode HPKE over the hybrid of ML-KEM-768 and X25519, first by known hashes, then by
 * stanzas from age test files, then by sealing and opening here. For a stanza, LoadAgeCase cuts
 * the fields out of the file and IdentitySeed turns the identity into the seed of the private key,
 * which HpkeOpenBase then uses. HpkeSealBaseWith takes its randomness as an argument and so
 * repeats exactly; HpkeSealBase takes none.
 */
#include "pq/hpke.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "pq/hpke_internal.h"
#include "test_util.h"

namespace nevrik::pq {
namespace {

using testing::Hex;

constexpr std::string_view kAgeInfo = "age-encryption.org/mlkem768x25519";

TEST(Hpke, KeyScheduleHashes) {
  // Base mode has no pre-shared key, so its id is empty and this hash is a constant. The second
  // depends only on the info string.
  EXPECT_EQ(HexEncode(internal::HpkeLabeledExtract({}, "psk_id_hash", {}).span()),
            "36b5ff5587a0300fc5557347ee599066af3ed897745f8ca8ca19b45f13abd977");
  EXPECT_EQ(HexEncode(internal::HpkeLabeledExtract({}, "info_hash", AsBytes(kAgeInfo)).span()),
            "99ab4cae8dd1108e0fe72c898240bc16f13236e8121d920a6bd8d5b678320a81");
}

// The seed of an age hybrid identity: Bech32 data after the HRP, without
// its checksum, regrouped from 5-bit to 8-bit.
Buffer IdentitySeed(std::string_view identity) {
  constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  // The last 1 is the separator, because the data alphabet has no 1 while the prefix may contain
  // one. The 6 taken off below is the length of the checksum.
  size_t sep = identity.rfind('1');
  EXPECT_NE(sep, std::string_view::npos);
  std::string_view data = identity.substr(sep + 1, identity.size() - sep - 1 - 6);
  Buffer out;
  uint32_t acc = 0;
  unsigned bits = 0;
  for (char c : data) {
    size_t v = kCharset.find(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    EXPECT_NE(v, std::string_view::npos);
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    // Two characters give 10 bits, so one byte is taken from the top and 2 bits wait for the next
    // round. A 32-byte seed takes 52 characters, or 260 bits, and the 4 left over are dropped.
    // Older bits remain in acc, but the cast to a byte cuts them off.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

struct AgeCase {
  Buffer seed, file_key, enc, body;
};

// The first identity, the file key and the mlkem768x25519 stanza of a
// community age test file.
AgeCase LoadAgeCase(const std::string& name) {
  std::string text = testing::ReadData("age/testdata/" + name);
  AgeCase c;
  // With no text the case stays empty, and the caller's check on the size of enc then stops the
  // test.
  if (text.empty()) return c;
  auto value = [&](std::string_view key) {
    // Takes the first match, so with several identities in a file the first one is used. The value
    // runs from after the colon and space to the end of the line.
    size_t at = text.find(std::string(key) + ": ");
    EXPECT_NE(at, std::string::npos) << key;
    at += key.size() + 2;
    return text.substr(at, text.find('\n', at) - at);
  };
  c.seed = IdentitySeed(value("identity"));
  c.file_key = Hex(value("file key"));
  // The leading newline ties the match to the start of a line.
  const std::string arg = "\n-> mlkem768x25519 ";
  size_t at = text.find(arg);
  EXPECT_NE(at, std::string::npos);
  at += arg.size();
  size_t eol = text.find('\n', at);
  size_t body_end = text.find('\n', eol + 1);
  // The stanza's argument is the encapsulated key and the single line after it is the sealed file
  // key. Text that does not decode becomes an empty buffer.
  c.enc = Base64Decode(text.substr(at, eol - at), Base64::kStdRaw).value_or(Buffer());
  c.body = Base64Decode(text.substr(eol + 1, body_end - eol - 1), Base64::kStdRaw).value_or(Buffer());
  return c;
}

TEST(Hpke, OpensTheCommunityAgeStanzas) {
  // A damaged ML-KEM or X25519 part still yields a shared secret, only a wrong one, so it shows up
  // when the tag is checked, just like a foreign identity. A low-order X25519 point is refused
  // earlier, with its own error.
  enum Outcome { kFileKey, kNotThisIdentity, kLowOrder };
  const struct {
    const char* file;
    Outcome outcome;
  } cases[] = {
      {"hybrid", kFileKey},
      {"hybrid_bad_tag", kNotThisIdentity},
      {"hybrid_currupted_enc_mlkem", kNotThisIdentity},
      {"hybrid_currupted_enc_x25519", kNotThisIdentity},
      {"hybrid_no_match", kNotThisIdentity},
      {"hybrid_low_order", kLowOrder},
      {"hybrid_identity", kLowOrder},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.file);
    AgeCase c = LoadAgeCase(tc.file);
    ASSERT_EQ(c.enc.size(), kHybridCiphertextSize);
    Result<HybridPrivateKey> key = HybridPrivateKey::FromSeed(c.seed);
    ASSERT_TRUE(key.ok());
    Result<crypto::SecretBuffer> opened = HpkeOpenBase(*key, c.enc, AsBytes(kAgeInfo), {}, c.body);
    switch (tc.outcome) {
      case kFileKey:
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        EXPECT_EQ(HexEncode(opened->span()), HexEncode(c.file_key));
        break;
      case kNotThisIdentity:
        EXPECT_TRUE(Is(opened.error(), ErrHpkeOpen));
        break;
      case kLowOrder:
        EXPECT_TRUE(Is(opened.error(), ErrHybridX25519));
        break;
    }
  }
}

TEST(Hpke, SealOpenRoundTripAndBinding) {
  std::array<uint8_t, 32> seed{};
  seed[3] = 9;
  HybridPrivateKey key(seed);
  std::array<uint8_t, 64> eseed{};
  eseed[0] = 5;
  Buffer plaintext = Hex("59454c4c4f57205355424d4152494e45");
  ByteSpan info = AsBytes(kAgeInfo);
  Buffer aad = ToBuffer("header");

  Result<HpkeSealed> sealed = HpkeSealBaseWith(key.public_key(), eseed, info, aad, plaintext);
  ASSERT_TRUE(sealed.ok());
  // The ciphertext is the plaintext followed by a 16-byte tag, so 16 bytes become 32.
  EXPECT_EQ(sealed->ciphertext.size(), plaintext.size() + 16);
  Result<HpkeSealed> again = HpkeSealBaseWith(key.public_key(), eseed, info, aad, plaintext);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->ciphertext, sealed->ciphertext);  // deterministic

  Result<crypto::SecretBuffer> opened = HpkeOpenBase(key, sealed->enc, info, aad, sealed->ciphertext);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(HexEncode(opened->span()), HexEncode(plaintext));

  // Each input is bound: another info, aad, ciphertext byte or enc byte fails.
  EXPECT_TRUE(Is(HpkeOpenBase(key, sealed->enc, AsBytes("other"), aad, sealed->ciphertext).error(), ErrHpkeOpen));
  EXPECT_TRUE(Is(HpkeOpenBase(key, sealed->enc, info, {}, sealed->ciphertext).error(), ErrHpkeOpen));
  Buffer ct = sealed->ciphertext;
  ASSERT_FALSE(ct.empty());
  // The last byte belongs to the tag. ct stays altered for the length checks below.
  ct.back() ^= 1;
  EXPECT_TRUE(Is(HpkeOpenBase(key, sealed->enc, info, aad, ct).error(), ErrHpkeOpen));
  HybridCiphertext enc = sealed->enc;
  // Byte 100 lies in the ML-KEM part, which takes up the first 1088 bytes.
  enc[100] ^= 1;
  EXPECT_TRUE(Is(HpkeOpenBase(key, enc, info, aad, sealed->ciphertext).error(), ErrHpkeOpen));
  // 15 bytes are too few to hold even the tag.
  EXPECT_TRUE(Is(HpkeOpenBase(key, sealed->enc, info, aad, ByteSpan(ct).first(15)).error(), ErrHpkeOpen));
  // The enc is one byte short of 1120, which is reported as a ciphertext error although ct would
  // fail to open as well.
  EXPECT_TRUE(Is(HpkeOpenBase(key, ByteSpan(enc).first(1119), info, aad, ct).error(), ErrHybridCiphertext));

  // An empty plaintext is a bare tag.
  Result<HpkeSealed> empty = HpkeSealBase(key.public_key(), info, {}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->ciphertext.size(), 16u);
  Result<crypto::SecretBuffer> none = HpkeOpenBase(key, empty->enc, info, {}, empty->ciphertext);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // A public key that fails its checks cannot be sealed to.
  HybridPublicKey bad = key.public_key();
  // These two bytes make the first ML-KEM coefficient 4095, above the largest allowed value, 3328.
  bad[0] = 0xff;
  bad[1] = 0xff;
  EXPECT_TRUE(Is(HpkeSealBase(bad, info, {}, plaintext).error(), ErrHybridPublicKey));
}

}  // namespace
}  // namespace nevrik::pq
