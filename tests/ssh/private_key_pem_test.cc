// PEM private keys as ssh-keygen and openssl write them.
#include <gtest/gtest.h>

#include <string>

#include "crypto/pem.h"
#include "ssh/private_key.h"
#include "testing.h"

namespace nevrik::ssh {
namespace {

using testing::TempDir;

crypto::SecretBuffer Pass(std::string_view s) { return crypto::SecretBuffer(AsBytes(s)); }

std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// The Ed25519 public key openssl derives: the last 32 bytes of its DER.
PublicKey OpensslEd25519(const TempDir& dir, const std::string& file, const std::string& pass) {
  std::string out;
  EXPECT_EQ(dir.Run("openssl pkey -in " + file + " -passin pass:" + pass + " -pubout -outform DER -out pub.der", &out), 0)
      << out;
  std::string der = dir.Read("pub.der");
  std::array<uint8_t, 32> raw{};
  if (der.size() >= 32) std::copy(der.end() - 32, der.end(), raw.begin());
  return PublicKey::Ed25519(raw);
}

TEST(PrivateKeyPem, ReadsWhatSshKeygenAndOpensslWrite) {
  TempDir dir;
  struct Case {
    std::string make;   // writes the file k
    std::string armor;  // its BEGIN line
    bool encrypted;
    bool by_openssl;  // ssh-keygen does not read openssl's Ed25519 files
  } cases[] = {
      {"ssh-keygen -q -t ecdsa -b 256 -m PEM -N '' -f k", "-----BEGIN EC PRIVATE KEY-----", false, false},
      {"ssh-keygen -q -t ecdsa -b 256 -m PEM -N secret -f k", "-----BEGIN EC PRIVATE KEY-----", true, false},
      {"ssh-keygen -q -t ecdsa -b 256 -m PKCS8 -N '' -f k", "-----BEGIN PRIVATE KEY-----", false, false},
      {"ssh-keygen -q -t ecdsa -b 256 -m PKCS8 -N secret -f k", "-----BEGIN ENCRYPTED PRIVATE KEY-----", true, false},
      {"openssl genpkey -algorithm ed25519 -out k", "-----BEGIN PRIVATE KEY-----", false, true},
      {"openssl genpkey -algorithm ed25519 -aes-256-cbc -pass pass:secret -out k",
       "-----BEGIN ENCRYPTED PRIVATE KEY-----", true, true},
      {"{ ssh-keygen -q -t ecdsa -b 256 -m PEM -N '' -f k && openssl ec -in k -aes256 -passout pass:secret -out k; }",
       "-----BEGIN EC PRIVATE KEY-----", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.make);
    std::string out;
    ASSERT_EQ(dir.Run("{ rm -f k k.pub && " + c.make + " && chmod 600 k; }", &out), 0) << out;
    std::string data = dir.Read("k");
    EXPECT_EQ(FirstLine(data), c.armor);
    std::string pass = c.encrypted ? "secret" : "";
    PublicKey want;
    if (c.by_openssl) {
      want = OpensslEd25519(dir, "k", pass);
    } else {
      ASSERT_EQ(dir.Run("ssh-keygen -y -P " + (c.encrypted ? pass : std::string("''")) + " -f k", &out), 0) << out;
      want = ParsePublicKeyLine(out)->key;
    }

    auto plain = ParsePrivateKey(AsBytes(data));
    if (c.encrypted) {
      ASSERT_FALSE(plain.ok());
      const auto* missing = As<PassphraseMissingError>(plain.error());
      ASSERT_NE(missing, nullptr) << plain.error().message();
      EXPECT_TRUE(missing->public_key.empty()) << "PEM names no public key in the clear";
      for (const char* wrong : {"Secret", ""})
        EXPECT_TRUE(Is(ParsePrivateKeyWithPassphrase(AsBytes(data), Pass(wrong)).error(), ErrIncorrectPassphrase))
            << wrong;
    }
    auto key = c.encrypted ? ParsePrivateKeyWithPassphrase(AsBytes(data), Pass(pass)) : std::move(plain);
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(key->public_key(), want);
    auto signer = key->NewSigner();
    ASSERT_TRUE(signer.ok());
    auto sig = (*signer)->Sign(AsBytes("data"));
    ASSERT_TRUE(sig.ok());
    EXPECT_TRUE(want.Verify(AsBytes("data"), *sig).ok());
  }
}

// Keys of other types name their type and public key, and do not sign.
TEST(PrivateKeyPem, OtherTypesGiveTheirPublicKey) {
  TempDir dir;
  struct Case {
    std::string flags;
    std::string type;
  } cases[] = {
      {"-t rsa -b 2048 -m PEM", "ssh-rsa"},
      {"-t rsa -b 2048", "ssh-rsa"},
      {"-t ecdsa -b 384", "ecdsa-sha2-nistp384"},
      {"-t ecdsa -b 384 -m PEM", "ecdsa-sha2-nistp384"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    std::string out;
    ASSERT_EQ(dir.Run("rm -f k k.pub && ssh-keygen -q -N '' " + c.flags + " -f k", &out), 0) << out;
    auto key = ParsePrivateKey(AsBytes(dir.Read("k")));
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(key->type(), c.type);
    EXPECT_EQ(key->public_key(), ParsePublicKeyLine(dir.Read("k.pub"))->key);
    EXPECT_FALSE(key->can_sign());
    EXPECT_TRUE(Is(key->NewSigner().error(), ErrUnsupportedKeyType));
    EXPECT_TRUE(Is(MarshalPrivateKey(*key).error(), ErrUnsupportedKeyType));
  }
}

// A curve spelled out by its parameters is refused, even when they are
// P-256's; ssh-keygen -p rewrites such a file in the OpenSSH format.
TEST(PrivateKeyPem, ExplicitCurveParametersAreRefused) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(dir.Run("{ ssh-keygen -q -t ecdsa -b 256 -m PEM -N '' -f k && "
                    "openssl ec -in k -param_enc explicit -out x && chmod 600 x; }",
                    &out),
            0)
      << out;
  auto key = ParsePrivateKey(AsBytes(dir.Read("x")));
  ASSERT_FALSE(key.ok());
  EXPECT_TRUE(Is(key.error(), crypto::ErrPemExplicitCurve)) << key.error().message();
  ASSERT_EQ(dir.Run("ssh-keygen -q -p -P '' -N '' -f x", &out), 0) << out;
  auto again = ParsePrivateKey(AsBytes(dir.Read("x")));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->public_key(), ParsePublicKeyLine(dir.Read("k.pub"))->key);
}

}  // namespace
}  // namespace nevrik::ssh
