/*
 * Checks the hybrid key encapsulation of ML-KEM-768 and X25519 against the X-Wing vectors, then
 * with generated keys and with damaged inputs. Keys and ciphertexts are each the ML-KEM part
 * followed by 32 bytes of X25519, and the tests damage one part at a time to see which error
 * results. The functions ending in With take their randomness as a seed and so can be compared
 * with fixed vectors.
 */
#include "pq/hybrid.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace nevrik::pq {
namespace {

using testing::Hex;

// A wrong length fails the test without reading or writing out of bounds: a short value is padded
// with zeros and a long one is cut.
template <size_t N>
std::array<uint8_t, N> Fixed(const std::string& hex) {
  Buffer b = Hex(hex);
  std::array<uint8_t, N> a{};
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(b.size(), N), a.begin());
  return a;
}

TEST(Hybrid, XWingVectors) {
  nlohmann::json vectors = testing::LoadJson("xwing/vectors.json");
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    HybridPrivateKey key(Fixed<32>(v["seed"]));
    // The private key of the vectors is the 32-byte seed itself.
    EXPECT_EQ(HexEncode(key.seed()), v["sk"]);
    EXPECT_EQ(HexEncode(key.public_key()), v["pk"]);

    Result<HybridEncapsulation> enc = HybridEncapsulateWith(key.public_key(), Fixed<64>(v["eseed"]));
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(HexEncode(enc->enc), v["ct"]);
    EXPECT_EQ(HexEncode(enc->shared_secret.span()), v["ss"]);

    Result<HybridSharedSecret> dec = HybridDecapsulate(key, Hex(v["ct"].get<std::string>()));
    ASSERT_TRUE(dec.ok());
    EXPECT_EQ(HexEncode(dec->span()), v["ss"]);
  }
}

TEST(Hybrid, GeneratedKeysRoundTrip) {
  Result<HybridPrivateKey> key = HybridPrivateKey::Generate();
  ASSERT_TRUE(key.ok());
  Result<HybridEncapsulation> enc = HybridEncapsulate(key->public_key());
  ASSERT_TRUE(enc.ok());
  Result<HybridSharedSecret> dec = HybridDecapsulate(*key, enc->enc);
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(dec->bytes, enc->shared_secret.bytes);

  // A corrupted ML-KEM part decapsulates to some other secret.
  HybridCiphertext corrupted = enc->enc;
  // Byte 10 is in the ML-KEM part. Its implicit rejection replaces the secret instead of returning
  // an error, so a caller notices only when the two secrets differ.
  corrupted[10] ^= 0x40;
  Result<HybridSharedSecret> other = HybridDecapsulate(*key, corrupted);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->bytes, enc->shared_secret.bytes);

  Result<HybridPrivateKey> again = HybridPrivateKey::FromSeed(key->seed());
  ASSERT_TRUE(again.ok());
  // The seed alone restores the whole key pair.
  EXPECT_EQ(again->public_key(), key->public_key());
  EXPECT_TRUE(Is(HybridPrivateKey::FromSeed(key->seed().first(31)).error(), ErrHybridSeed));
}

TEST(Hybrid, RefusesBadPublicKeysAndCiphertexts) {
  std::array<uint8_t, 32> seed{};
  HybridPrivateKey key(seed);
  std::array<uint8_t, 64> eseed{};
  eseed[40] = 1;

  // The ML-KEM part fails the modulus check: first coefficient 4095.
  HybridPublicKey pk = key.public_key();
  pk[0] = 0xff;
  // Only the low four bits belong to the first coefficient, so the OR leaves the second one as it
  // was.
  pk[1] |= 0x0f;
  EXPECT_TRUE(Is(HybridEncapsulateWith(pk, eseed).error(), ErrHybridPublicKey));
  // One byte short of the full 1216, which is 1184 for ML-KEM and 32 for X25519.
  EXPECT_TRUE(Is(HybridEncapsulate(ByteSpan(key.public_key()).first(1215)).error(), ErrHybridPublicKey));

  // An X25519 part of low order (zero, and the order-8 point) gives all zeros.
  for (const char* point : {"0000000000000000000000000000000000000000000000000000000000000000",
                            "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    pk = key.public_key();
    Buffer low = Hex(point);
    // Only the X25519 half is replaced, so the ML-KEM checks still pass and the error must come
    // from the all-zero result.
    std::copy(low.begin(), low.end(), pk.begin() + kMlKem768EncapsulationKeySize);
    EXPECT_TRUE(Is(HybridEncapsulateWith(pk, eseed).error(), ErrHybridX25519)) << point;

    // Encapsulating to the intact key gives a valid ciphertext, so the point put into it next is
    // its only fault.
    Result<HybridEncapsulation> enc = HybridEncapsulateWith(key.public_key(), eseed);
    ASSERT_TRUE(enc.ok());
    HybridCiphertext ct = enc->enc;
    std::copy(low.begin(), low.end(), ct.begin() + kMlKem768CiphertextSize);
    EXPECT_TRUE(Is(HybridDecapsulate(key, ct).error(), ErrHybridX25519)) << point;
  }

  Buffer short_ct(kHybridCiphertextSize - 1), long_ct(kHybridCiphertextSize + 1);
  EXPECT_TRUE(Is(HybridDecapsulate(key, short_ct).error(), ErrHybridCiphertext));
  EXPECT_TRUE(Is(HybridDecapsulate(key, long_ct).error(), ErrHybridCiphertext));
}

}  // namespace
}  // namespace nevrik::pq
