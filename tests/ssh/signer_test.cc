/*
 * Checks signers built from given private keys and generated ones. Ed25519 is held to a published
 * vector, ECDSA to the shape of its output, and both constructors to the private keys they must
 * refuse.
 */
#include "ssh/signer.h"

#include <gtest/gtest.h>

#include "crypto/signature.h"
#include "testing.h"

namespace nevrik::ssh {
namespace {

using testing::Hex;

TEST(Signer, Ed25519FromSeedMatchesRfc8032) {
  // RFC 8032 section 7.1, test 1.
  auto signer = NewEd25519Signer(Hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(signer.ok());
  const PublicKey& pub = (*signer)->public_key();
  EXPECT_EQ(pub.type(), kEd25519Type);
  EXPECT_EQ(Buffer(pub.raw().begin(), pub.raw().end()),
            Hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  // The vector signs an empty message. Ed25519 is deterministic, so the signature can be compared
  // byte for byte.
  auto sig = (*signer)->Sign({});
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(*sig, (Signature{"ssh-ed25519",
                             Hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e"
                                 "39701cf9b46bd25bf5f0595bbe24655141438e7a100b"),
                             {}}));
}

TEST(Signer, EcdsaP256SignaturesAreMinimalMpints) {
  auto signer = GenerateEcdsaP256Signer();
  ASSERT_TRUE(signer.ok());
  EXPECT_EQ((*signer)->public_key().type(), kEcdsaP256Type);
  // Each ECDSA signature normally has fresh r and s, whose encoded lengths vary with the top bit
  // and leading zeros. Several rounds make it likely that both forms of the encoding occur.
  for (int i = 0; i < 8; ++i) {
    auto sig = (*signer)->Sign(ToBuffer("data"));
    ASSERT_TRUE(sig.ok());
    EXPECT_EQ(sig->format, kEcdsaP256Type);
    auto rs = ParseEcdsaSignatureBlob(sig->blob);  // strict: minimal forms only
    ASSERT_TRUE(rs.ok());
    EXPECT_LE(rs->r.size(), 32u);
    EXPECT_LE(rs->s.size(), 32u);
  }
}

TEST(Signer, RefusesBadPrivateKeys) {
  const auto& n = crypto::P256Order();
  Buffer n_minus_1(n.begin(), n.end());
  // The order is an odd prime, so its last byte is not zero and no borrow is needed. The result is
  // the largest valid private key.
  n_minus_1.back() = static_cast<uint8_t>(n_minus_1.back() - 1);
  EXPECT_TRUE(NewEcdsaP256Signer(n_minus_1).ok());
  // Zero and n lie just outside the valid range 1 to n - 1; the others have the wrong length.
  for (const Buffer& bad : {Buffer(32, 0), Buffer(n.begin(), n.end()), Buffer(31, 1), Buffer(33, 1), Buffer()})
    EXPECT_TRUE(Is(NewEcdsaP256Signer(bad).error(), ErrBadPrivateKey));
  for (const Buffer& bad : {Buffer(31, 1), Buffer(64, 1), Buffer()})
    EXPECT_TRUE(Is(NewEd25519Signer(bad).error(), ErrBadPrivateKey));
}

}  // namespace
}  // namespace nevrik::ssh
