// The checks of the openssh-key-v1 reader, one spoiled field at a time.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/base64.h"
#include "crypto/signature.h"
#include "ssh/private_key.h"
#include "ssh/private_key_internal.h"
#include "ssh/wire.h"
#include "testing.h"

namespace nevrik::ssh {
namespace {

using testing::Hex;

const Buffer kSeed = Hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");

// The parts of a key file, written out in order by Encode().
struct KeyBlob {
  std::string magic{"openssh-key-v1\0", 15};
  std::string cipher = "none", kdf = "none";
  Buffer kdf_options;
  uint32_t count = 1;
  Buffer header;  // the public key blob
  uint32_t check1 = 0x01020304, check2 = 0x01020304;
  std::string type;
  std::vector<Buffer> fields;  // each written as a string
  std::string comment = "c";
  std::optional<Buffer> padding;  // 1, 2, 3, ... to 8 bytes unless set
  Buffer tag, trailing;

  Buffer Encode() const {
    Writer s;
    s.PutUint32(check1).PutUint32(check2).PutString(type);
    for (const Buffer& f : fields) s.PutString(f);
    s.PutString(comment);
    if (padding) {
      s.PutBytes(*padding);
    } else {
      for (uint8_t i = 1; s.buffer().size() % 8 != 0; ++i) s.PutByte(i);
    }
    Writer w;
    w.PutBytes(AsBytes(magic)).PutString(cipher).PutString(kdf).PutString(kdf_options).PutUint32(count);
    w.PutString(header).PutString(s.buffer()).PutBytes(tag).PutBytes(trailing);
    return w.Take();
  }
};

Buffer Concat(ByteSpan a, ByteSpan b) {
  Buffer out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

KeyBlob Ed25519Blob(ByteSpan seed = kSeed) {
  auto pk = crypto::Ed25519PublicKey(seed);
  KeyBlob b;
  PublicKey pub = PublicKey::Ed25519(pk);
  b.header = Buffer(pub.wire().begin(), pub.wire().end());
  b.type = "ssh-ed25519";
  b.fields = {Buffer(pk.begin(), pk.end()), Concat(seed, pk)};
  return b;
}

// d as a string holding an mpint's bytes (minimal form: a 0x00 before a high bit).
Buffer MpintBytes(ByteSpan d) {
  Writer w;
  w.PutMpint(d);
  return Buffer(w.buffer().begin() + 4, w.buffer().end());
}

Buffer P256Scalar(uint8_t last) {
  Buffer d(32, 0x11);
  d[31] = last;
  return d;
}

KeyBlob EcdsaBlob(ByteSpan d, ByteSpan point) {
  KeyBlob b;
  auto pub = PublicKey::EcdsaP256(point);
  b.header = Buffer(pub->wire().begin(), pub->wire().end());
  b.type = "ecdsa-sha2-nistp256";
  b.fields = {ToBuffer("nistp256"), Buffer(point.begin(), point.end()), MpintBytes(d)};
  return b;
}

// Every field is written as a string: an mpint field as a string of its
// two's-complement bytes, which is the same encoding.
TEST(PrivateKeyFormat, WellFormedBlobsRead) {
  auto ed = internal::ParseOpenSSHKey(Ed25519Blob().Encode(), nullptr);
  ASSERT_TRUE(ed.ok()) << ed.error().message();
  EXPECT_EQ(ed->comment(), "c");
  auto signer = NewEd25519Signer(kSeed);
  EXPECT_EQ(ed->public_key(), (*signer)->public_key());

  Buffer d = P256Scalar(5);
  auto q = crypto::P256PublicKey(d);
  auto ec = internal::ParseOpenSSHKey(EcdsaBlob(d, *q).Encode(), nullptr);
  ASSERT_TRUE(ec.ok()) << ec.error().message();
  EXPECT_TRUE(ec->can_sign());

  // Padding of a block or more is still 1, 2, 3, ...
  KeyBlob long_pad = Ed25519Blob();
  long_pad.padding = Hex("0102030405060708090a0b0c");  // 132 + 12 bytes
  auto padded = internal::ParseOpenSSHKey(long_pad.Encode(), nullptr);
  EXPECT_TRUE(padded.ok()) << padded.error().message();
}

TEST(PrivateKeyFormat, EveryCheckInItsPlace) {
  Buffer d = P256Scalar(5);
  auto point = [](ByteSpan scalar) {
    auto p = crypto::P256PublicKey(scalar);
    return Buffer(p->begin(), p->end());
  };
  Buffer q = point(d), q6 = point(P256Scalar(6));
  const auto& order = crypto::P256Order();
  Buffer other_seed(32, 0x42);
  auto other_pk = crypto::Ed25519PublicKey(other_seed);

  struct Case {
    const char* what;
    std::function<KeyBlob()> make;
    const Sentinel& want;
  } cases[] = {
      {"magic", [] { auto b = Ed25519Blob(); b.magic = "openssh-key-v2"; b.magic += '\0'; return b; },
       ErrMalformedPrivateKey},
      {"an unknown cipher without a KDF", [] { auto b = Ed25519Blob(); b.cipher = "twofish-cbc"; return b; },
       ErrMalformedPrivateKey},
      {"no cipher with bcrypt", [] { auto b = Ed25519Blob(); b.kdf = "bcrypt"; return b; }, ErrMalformedPrivateKey},
      {"no cipher with KDF options", [] { auto b = Ed25519Blob(); b.kdf_options = Hex("00"); return b; },
       ErrMalformedPrivateKey},
      {"a cipher without a KDF", [] { auto b = Ed25519Blob(); b.cipher = "aes256-ctr"; return b; },
       ErrMalformedPrivateKey},
      {"bcrypt options with more",
       [] {
         auto b = Ed25519Blob();
         b.cipher = "aes256-ctr";
         b.kdf = "bcrypt";
         b.kdf_options = Hex("00000001aa 00000010 00");
         return b;
       },
       ErrMalformedPrivateKey},
      {"zero rounds",
       [] {
         auto b = Ed25519Blob();
         b.cipher = "aes256-ctr";
         b.kdf = "bcrypt";
         b.kdf_options = Hex("00000001aa 00000000");
         return b;
       },
       ErrMalformedPrivateKey},
      {"two keys", [] { auto b = Ed25519Blob(); b.count = 2; return b; }, ErrMalformedPrivateKey},
      {"no keys", [] { auto b = Ed25519Blob(); b.count = 0; return b; }, ErrMalformedPrivateKey},
      {"section not whole blocks", [] { auto b = Ed25519Blob(); b.padding = Hex("010203"); return b; },
       ErrMalformedPrivateKey},
      // The section (8-byte padded) is not whole AES blocks: refused before
      // any passphrase is asked for.
      {"section not whole AES blocks",
       [] {
         auto b = Ed25519Blob();
         b.cipher = "aes256-ctr";
         b.kdf = "bcrypt";
         b.kdf_options = Hex("00000001aa 00000010");
         b.padding = Hex("01020304");  // 136 bytes: 8-byte blocks, not 16
         return b;
       },
       ErrMalformedPrivateKey},
      {"GCM without its tag",
       [] {
         auto b = Ed25519Blob();
         b.cipher = "aes256-gcm@openssh.com";
         b.kdf = "bcrypt";
         b.kdf_options = Hex("00000001aa 00000010");
         b.padding = Hex("0102030405060708090a0b0c");  // 144 bytes
         return b;
       },
       ErrMalformedPrivateKey},
      {"trailing data", [] { auto b = Ed25519Blob(); b.trailing = Hex("00"); return b; }, ErrMalformedPrivateKey},
      {"check integers differ", [] { auto b = Ed25519Blob(); b.check2 ^= 1; return b; }, ErrMalformedPrivateKey},
      {"padding 1, 2, 4", [] { auto b = Ed25519Blob(); b.padding = Hex("01020404"); return b; },
       ErrMalformedPrivateKey},
      {"padding from 0", [] { auto b = Ed25519Blob(); b.padding = Hex("00010203"); return b; },
       ErrMalformedPrivateKey},
      {"unknown private type", [] { auto b = Ed25519Blob(); b.type = "ssh-ed448"; return b; },
       ErrMalformedPrivateKey},
      {"header names another key",
       [&] {
         auto b = Ed25519Blob();
         auto other = PublicKey::Ed25519(other_pk);
         b.header = Buffer(other.wire().begin(), other.wire().end());
         return b;
       },
       ErrMalformedPrivateKey},
      {"sk does not end in pk",
       [&] {
         auto b = Ed25519Blob();
         b.fields[1] = Concat(kSeed, other_pk);
         return b;
       },
       ErrMalformedPrivateKey},
      {"pk is not the seed's",
       [&] {
         auto b = Ed25519Blob();
         b.fields[1] = Concat(other_seed, b.fields[0]);
         return b;
       },
       ErrMalformedPrivateKey},
      {"d = 0", [&] { return EcdsaBlob(Buffer(32, 0), q); }, ErrMalformedPrivateKey},
      {"d = n", [&] { return EcdsaBlob(Buffer(order.begin(), order.end()), q); }, ErrMalformedPrivateKey},
      {"d longer than 32 bytes", [&] { return EcdsaBlob(Concat(Hex("01"), d), q); }, ErrMalformedPrivateKey},
      {"Q is not d G", [&] { return EcdsaBlob(d, q6); }, ErrMalformedPrivateKey},
      {"curve other than nistp256",
       [&] {
         auto b = EcdsaBlob(d, q);
         b.fields[0] = ToBuffer("nistp384");
         return b;
       },
       ErrMalformedPrivateKey},
  };
  for (const auto& c : cases) {
    auto got = internal::ParseOpenSSHKey(c.make().Encode(), nullptr);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_TRUE(Is(got.error(), c.want)) << c.what << ": " << got.error().message();
    EXPECT_FALSE(Is(got.error(), ErrPassphraseMissing)) << c.what;
  }
}

// A cipher or KDF this reader does not know still gives the file's public
// key, which stands for the key where an agent holds it; only a passphrase
// given finds that it cannot decrypt.
TEST(PrivateKeyFormat, AnUnknownCipherOrKdfGivesThePublicKey) {
  struct Case {
    const char* cipher;
    const char* kdf;
    const Sentinel& want;
  } cases[] = {
      {"twofish-cbc", "bcrypt", ErrUnsupportedCipher},
      {"aes256-ctr", "scrypt", ErrUnsupportedKdf},
  };
  const crypto::SecretBuffer pass(AsBytes("pw"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cipher);
    KeyBlob b = Ed25519Blob();
    b.cipher = c.cipher;
    b.kdf = c.kdf;
    b.kdf_options = Hex("00000001aa 00000010");
    b.tag = Hex("0102");  // whatever the cipher puts after its section
    auto missing = internal::ParseOpenSSHKey(b.Encode(), nullptr);
    ASSERT_FALSE(missing.ok());
    const auto* m = As<PassphraseMissingError>(missing.error());
    ASSERT_NE(m, nullptr) << missing.error().message();
    EXPECT_EQ(m->public_key, PublicKey::Ed25519(crypto::Ed25519PublicKey(kSeed)));
    auto given = internal::ParseOpenSSHKey(b.Encode(), &pass);
    EXPECT_TRUE(Is(given.error(), c.want)) << given.error().message();
  }
}

// The armor: the block may sit among other text, with CRLF line ends, other
// widths and no final newline; other PEM blocks are named.
TEST(PrivateKeyFormat, Armor) {
  Buffer blob = Ed25519Blob().Encode();
  std::string b64 = Base64Encode(blob, Base64::kStd);
  std::string wide = "-----BEGIN OPENSSH PRIVATE KEY-----\r\n" + b64.substr(0, 64) + "\r\n" + b64.substr(64) +
                     "\r\n-----END OPENSSH PRIVATE KEY-----";
  auto key = ParsePrivateKey(AsBytes("some words first\n" + wide));
  EXPECT_TRUE(key.ok()) << key.error().message();

  EXPECT_TRUE(Is(ParsePrivateKey(AsBytes("no key here\n")).error(), ErrNoPrivateKey));
  EXPECT_TRUE(Is(ParsePrivateKey(AsBytes("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")).error(),
                 ErrUnsupportedKeyFormat));
  std::string header = "-----BEGIN OPENSSH PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n\n" + b64 +
                       "\n-----END OPENSSH PRIVATE KEY-----\n";
  EXPECT_TRUE(Is(ParsePrivateKey(AsBytes(header)).error(), ErrMalformedPrivateKey));
  std::string cut = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + b64 + "\n";
  EXPECT_TRUE(Is(ParsePrivateKey(AsBytes(cut)).error(), ErrMalformedPrivateKey));
}

}  // namespace
}  // namespace nevrik::ssh
