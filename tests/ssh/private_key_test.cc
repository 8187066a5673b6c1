#include "ssh/private_key.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/pem.h"
#include "testing.h"

namespace nevrik::ssh {
namespace {

using testing::TempDir;

crypto::SecretBuffer Passphrase(std::string_view s) { return crypto::SecretBuffer(AsBytes(s)); }

// The public key ssh-keygen reads from a key file without a passphrase.
PublicKey PeerPublicKey(const TempDir& dir, const std::string& file) {
  std::string out;
  EXPECT_EQ(dir.Run("ssh-keygen -y -P '' -f " + file, &out), 0) << out;
  auto line = ParsePublicKeyLine(out);
  EXPECT_TRUE(line.ok()) << out;
  return line.ok() ? line->key : PublicKey();
}

// A signature by the key that its public key verifies.
void ExpectSigns(const PrivateKey& key, const PublicKey& pub) {
  ASSERT_TRUE(key.can_sign());
  auto signer = key.NewSigner();
  ASSERT_TRUE(signer.ok()) << signer.error().message();
  EXPECT_EQ((*signer)->public_key(), pub);
  auto sig = (*signer)->Sign(AsBytes("to be signed"));
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(pub.Verify(AsBytes("to be signed"), *sig).ok());
  EXPECT_FALSE(pub.Verify(AsBytes("to be signed!"), *sig).ok());
}

// Every cipher ssh-keygen offers, at several KDF rounds; without the
// passphrase (the header's public key), with a wrong one (the check
// integers for CTR and CBC, the tag for GCM and ChaCha20-Poly1305; at few
// rounds, as the rounds change nothing there), an empty one, and the right
// one.
TEST(PrivateKey, ReadsWhatSshKeygenWrites) {
  TempDir dir;
  struct Case {
    const char* flags;
    bool wrong;  // also try wrong passphrases
  } cases[] = {
      {"-N ''", false},
      {"-N pw -a 1", true},
      {"-N pw -a 2", false},
      {"-N pw -a 16", false},
      {"-N pw -a 64", false},
      // Every cipher of ssh -Q cipher.
      {"-N pw -a 1 -Z aes128-ctr", true},
      {"-N pw -a 1 -Z aes192-ctr", true},
      {"-N pw -a 1 -Z aes256-ctr", true},
      {"-N pw -a 1 -Z aes128-cbc", true},
      {"-N pw -a 1 -Z aes192-cbc", true},
      {"-N pw -a 1 -Z aes256-cbc", true},
      {"-N pw -a 1 -Z aes128-gcm@openssh.com", true},
      {"-N pw -a 2 -Z aes256-gcm@openssh.com", true},
      {"-N pw -a 1 -Z 3des-cbc", true},
      {"-N pw -a 1 -Z chacha20-poly1305@openssh.com", true},
  };
  for (std::string type : {"ed25519", "ecdsa -b 256"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(type + " " + c.flags);
      bool encrypted = std::string(c.flags) != "-N ''";
      std::string out;
      ASSERT_EQ(dir.Run("rm -f k k.pub && ssh-keygen -q -C comment -t " + type + " " + c.flags + " -f k", &out), 0)
          << out;
      std::string data = dir.Read("k");
      // What ssh-keygen gives as the key's public half.
      PublicKey want = encrypted ? ParsePublicKeyLine(dir.Read("k.pub"))->key : PeerPublicKey(dir, "k");

      auto plain = ParsePrivateKey(AsBytes(data));
      if (!encrypted) {
        ASSERT_TRUE(plain.ok()) << plain.error().message();
        EXPECT_EQ(plain->public_key(), want);
        EXPECT_EQ(plain->comment(), "comment");
        ExpectSigns(*plain, want);
        // A passphrase given for a key that has none is not needed.
        EXPECT_TRUE(ParsePrivateKeyWithPassphrase(AsBytes(data), Passphrase("pw")).ok());
        continue;
      }
      ASSERT_FALSE(plain.ok());
      ASSERT_TRUE(Is(plain.error(), ErrPassphraseMissing));
      const auto* missing = As<PassphraseMissingError>(plain.error());
      ASSERT_NE(missing, nullptr);
      EXPECT_EQ(missing->public_key, want);

      EXPECT_TRUE(Is(ParsePrivateKeyWithPassphrase(AsBytes(data), Passphrase("")).error(), ErrIncorrectPassphrase));
      if (c.wrong) {
        EXPECT_TRUE(Is(ParsePrivateKeyWithPassphrase(AsBytes(data), Passphrase("pW")).error(), ErrIncorrectPassphrase));
      }
      auto key = ParsePrivateKeyWithPassphrase(AsBytes(data), Passphrase("pw"));
      ASSERT_TRUE(key.ok()) << key.error().message();
      EXPECT_EQ(key->public_key(), want);
      ExpectSigns(*key, want);
    }
  }
}

// Keys made here, written here: ssh-keygen reads them to the same public
// key line (which is the identity.pub line), and after it puts a
// passphrase on them, they are read here again.
TEST(PrivateKey, WritesWhatSshKeygenReads) {
  TempDir dir;
  for (std::string_view type : {kEd25519Type, kEcdsaP256Type}) {
    SCOPED_TRACE(type);
    auto key = GeneratePrivateKey(type);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(key->type(), type);
    auto file = MarshalPrivateKey(*key);
    ASSERT_TRUE(file.ok());
    std::string text(AsText(file->span()));
    EXPECT_TRUE(text.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
    EXPECT_TRUE(text.ends_with("\n-----END OPENSSH PRIVATE KEY-----\n"));
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      EXPECT_LE(nl - at, 70u);

    auto back = ParsePrivateKey(file->span());
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->public_key(), key->public_key());
    EXPECT_EQ(back->comment(), "");

    dir.Write("k", text);
    std::string out;
    ASSERT_EQ(dir.Run("chmod 600 k && ssh-keygen -y -f k", &out), 0) << out;
    EXPECT_EQ(out, PublicKeyLineOf(key->public_key()));
    ASSERT_EQ(dir.Run("ssh-keygen -q -p -P '' -N pw -a 3 -f k", &out), 0) << out;
    auto locked = ParsePrivateKeyWithPassphrase(AsBytes(dir.Read("k")), Passphrase("pw"));
    ASSERT_TRUE(locked.ok()) << locked.error().message();
    EXPECT_EQ(locked->public_key(), key->public_key());
    ExpectSigns(*locked, key->public_key());
  }
  EXPECT_TRUE(Is(GeneratePrivateKey("ssh-rsa").error(), ErrUnsupportedKeyType));
}

}  // namespace
}  // namespace nevrik::ssh
